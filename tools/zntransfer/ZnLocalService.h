#pragma once

#include "ZnServiceProcess.h"

#include <QObject>
#include <QString>
#include <QStringList>

#include <functional>

// The conversion service of a run without --server: the installed zn-convd, started as a
// child that serves this run alone on a free loopback port, with keys made for the run. Its
// standard output says where it listens; its standard error is its log, kept in part for
// the error that ends it and handed on line by line. It is stopped when this object goes,
// and on Linux it ends by itself should this program be killed.
class ZnLocalService : public QObject
{
    Q_OBJECT
public:
    static inline const QString programVariable = QStringLiteral("ZNTRANSFER_CONVD");

    explicit ZnLocalService(QObject* parent = nullptr);
    ~ZnLocalService() override;

    // ZNTRANSFER_CONVD, else zn-convd beside this program; empty when there is none, and
    // error says where it was looked for.
    static QString findProgram(QString* error);

    // The child does not see this variable of this program's environment.
    void withholdVariable(const QString& name) { m_withheld.append(name); }
    // Starts the service with these arguments besides its address and keys. False, with the
    // reason, when it cannot be started.
    bool start(const QStringList& arguments, QString* error);
    // Waits a bounded time for the service to say where it listens. stopped() is asked while
    // waiting, so that an interrupt ends the wait. False, with the reason, when it does not
    // serve; it has been stopped then.
    bool waitUntilServing(const std::function<bool()>& stopped, QString* error);
    // SIGTERM, then a kill if it has not ended after a while.
    void stop();

    QString host() const { return m_host; }
    quint16 port() const { return m_port; }
    QString accessKey() const { return m_accessKey; }
    QString secretKey() const { return m_secretKey; }
    qint64 processId() const { return m_process.processId(); }

signals:
    // A line of the service's log, without its end of line.
    void logLine(const QString& line);
    // A warning of the service for its user, "warning: ...", while it serves.
    void warning(const QString& text);
    // The service ended while the run still needed it.
    void ended(const QString& why);

private:
    bool waitForAddress(const std::function<bool()>& stopped, QString* error);
    bool readAddress(const QByteArray& line);
    void takeEarlyLog();
    void readLog();
    void takeLogLine(const QByteArray& line);
    void onFinished();
    QString failure(const QString& what);

    ZnServiceProcess m_process;
    QStringList m_withheld;
    QString m_host;
    quint16 m_port = 0;
    QString m_accessKey;
    QString m_secretKey;
    QByteArray m_partialLine;  // of the log, until its end of line arrives
    QString m_lastLogLine;
    bool m_serving = false;
    bool m_stopping = false;
};
