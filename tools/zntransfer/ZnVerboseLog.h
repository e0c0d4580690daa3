#pragma once

#include <QMutex>
#include <QObject>
#include <QString>

class ZnJsonEvents;
class ZnProgressReport;

// -v: the traffic of a run, as it happens. The module logs each request it made under the
// logging category "zntransfer.requests"; this turns that on and shows its lines, and the
// local service's line for each job it ran, as text on standard error
// ("zntransfer: POST /v5/... 200 12 ms") or with --json as events
// ({"event":"request",...}, {"event":"service_log",...}). The module logs from its own
// thread: lines are shown in the thread of this object, in the order they came. One may
// exist at a time.
class ZnVerboseLog : public QObject
{
    Q_OBJECT
public:
    ZnVerboseLog(ZnProgressReport* progress, ZnJsonEvents* events, bool json, QObject* parent = nullptr);
    ~ZnVerboseLog() override;

    // A line of the local service's log; only those of its jobs are shown.
    void showServiceLine(const QString& line);

private:
    static void handleMessage(QtMsgType type, const QMessageLogContext& context, const QString& message);
    void showRequest(const QString& line);
    void print(const QString& line);

    ZnProgressReport* const m_progress;
    ZnJsonEvents* const m_events;
    const bool m_json;
    QtMessageHandler m_previousHandler = nullptr;

    static QMutex s_mutex;  // guards s_active against the module's thread
    static ZnVerboseLog* s_active;
};
