#pragma once

#include <QCoreApplication>
#include <QDeadlineTimer>

#include <functional>

namespace zntest {

// Processes events until the condition holds or the deadline passes.
inline bool waitFor(const std::function<bool()>& condition, int timeoutMs = 10000)
{
    const QDeadlineTimer deadline(timeoutMs);
    while (!condition()) {
        if (deadline.hasExpired())
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    return true;
}

// Processes events for a while, so that late replies and anything sent by mistake arrive
// and their absence afterwards means something.
inline void settle(int milliseconds = 300)
{
    waitFor([] { return false; }, milliseconds);
}

} // namespace zntest
