#pragma once

#include <QObject>

class QSocketNotifier;

// Turns SIGINT, SIGTERM and SIGHUP (a closed terminal, a dropped connection; Ctrl+C and
// Ctrl+Break on Windows) into a queued signal in the thread that created the watcher, so
// handling them can use everything Qt offers. Only one watcher may exist at a time; the
// previous handlers come back when it is destroyed.
class ZnInterruptWatcher : public QObject
{
    Q_OBJECT
public:
    explicit ZnInterruptWatcher(QObject* parent = nullptr);
    ~ZnInterruptWatcher() override;

    ZnInterruptWatcher(const ZnInterruptWatcher&) = delete;
    ZnInterruptWatcher& operator=(const ZnInterruptWatcher&) = delete;

    // The exit status a program stopped by this signal conventionally reports.
    static int exitStatusFor(int signalNumber);

signals:
    void interrupted(int signalNumber);

private:
    void readPendingSignal();

    QSocketNotifier* m_notifier = nullptr;  // unused on Windows
};
