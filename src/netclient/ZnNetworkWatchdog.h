#pragma once

#include <QElapsedTimer>
#include <QObject>
#include <QTimer>

// Gives a transfer up when it stalls: when no byte moved for a whole timeout, or when
// fewer than 1 KiB a second moved over a whole timeout window, since a peer trickling a
// byte at a time would otherwise hold a transfer for months. Network thread.
class ZnNetworkWatchdog final : public QObject
{
    Q_OBJECT

public:
    static constexpr qint64 floorBytesPerSecond = 1024;

    // A non-positive timeout means none: the watchdog never expires.
    ZnNetworkWatchdog(int timeoutMs, QObject* parent);

    void start();
    void stop();
    // The bytes moved so far, both directions; cheap enough for every progress report.
    void update(qint64 movedBytes);

signals:
    void expired();

private:
    void check();
    void arm();

    const int m_timeout;
    const qint64 m_floorPerWindow;
    QElapsedTimer m_clock;
    QTimer m_timer;
    qint64 m_moved = 0;
    qint64 m_lastMoveAt = 0;
    qint64 m_windowStart = 0;
    qint64 m_movedAtWindowStart = 0;
};
