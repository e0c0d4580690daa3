#pragma once

#include <zntransfer/ZnTransferTaskError.h>

#include <QElapsedTimer>
#include <QEventLoop>
#include <QObject>
#include <QString>

// The host side of a benchmark run: waits for the end of one task and notes when the
// upload band was complete.
class BenchObserver : public QObject
{
    Q_OBJECT

public:
    void startClock() { m_clock.start(); }
    // Runs the event loop until the task has ended; true when it finished.
    bool waitForEnd();
    QString failure() const { return m_failure; }
    double secondsToUploaded() const { return m_uploadedAt / 1000.0; }
    double secondsToFinished() const { return m_finishedAt / 1000.0; }

public slots:
    void onTransferProgress(int progress);
    void onTransferError(ZnTransferTaskError errortype, QString errorcode, QString errormsg);
    void onTransferCancelFinished();

private:
    QElapsedTimer m_clock;
    QEventLoop m_loop;
    QString m_failure;
    qint64 m_uploadedAt = -1;
    qint64 m_finishedAt = -1;
};
