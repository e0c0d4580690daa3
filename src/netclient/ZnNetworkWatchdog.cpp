/*
 * Times a transfer with one single-shot timer against two deadlines: a full timeout since bytes
 * last moved, and the end of a window that must carry a minimum of bytes. Starting sets the clock,
 * progress reports only record count and time, and each wake-up either expires or opens a new
 * window if due and re-arms.
 */
#include "netclient/ZnNetworkWatchdog.h"

#include <algorithm>

ZnNetworkWatchdog::ZnNetworkWatchdog(int timeoutMs, QObject* parent)
    : QObject(parent)
    , m_timeout(timeoutMs)
    , m_floorPerWindow(floorBytesPerSecond * timeoutMs / 1000)
    , m_timer(this)
{
    m_timer.setSingleShot(true);
    connect(&m_timer, &QTimer::timeout, this, &ZnNetworkWatchdog::check);
}

void ZnNetworkWatchdog::start()
{
    if (m_timeout <= 0)
        return;
    m_clock.start();
    arm();
}

void ZnNetworkWatchdog::stop()
{
    m_timer.stop();
}

void ZnNetworkWatchdog::update(qint64 movedBytes)
{
    // The clock is invalid until start() runs with a positive timeout, so earlier reports are
    // dropped.
    if (movedBytes == m_moved || !m_clock.isValid())
        return;
    m_moved = movedBytes;
    m_lastMoveAt = m_clock.elapsed();
}

// The timer wakes at the nearer of the two deadlines; progress since only moves them on.
void ZnNetworkWatchdog::check()
{
    const qint64 now = m_clock.elapsed();
    if (now - m_lastMoveAt >= m_timeout) {
        emit expired();
        return;
    }
    if (now - m_windowStart >= m_timeout) {
        if (m_moved - m_movedAtWindowStart < m_floorPerWindow) {
            emit expired();
            return;
        }
        m_windowStart = now;
        m_movedAtWindowStart = m_moved;
    }
    arm();
}

void ZnNetworkWatchdog::arm()
{
    const qint64 deadline = std::min(m_lastMoveAt, m_windowStart) + m_timeout;
    // The deadline may already have passed here, and a timer interval must not be negative.
    m_timer.start(static_cast<int>(std::max<qint64>(0, deadline - m_clock.elapsed())));
}
