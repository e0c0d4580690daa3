/*
 * Adds one to an eventfd counter on a wake and reads it back to zero on a clear; outside Linux
 * both do nothing and the descriptor stays -1.
 */
#include "ZnLoopWakeup.h"

#include <QtGlobal>

#if defined(Q_OS_LINUX)
#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>
#endif

#if defined(Q_OS_LINUX)

ZnLoopWakeup::ZnLoopWakeup()
    : m_descriptor(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK))
{
}

ZnLoopWakeup::~ZnLoopWakeup()
{
    if (m_descriptor >= 0)
        ::close(m_descriptor);
}

void ZnLoopWakeup::wake()
{
    const uint64_t one = 1;
    // A full counter is readable already: a write refused with EAGAIN wakes the loop too.
    [[maybe_unused]] const ssize_t written = ::write(m_descriptor, &one, sizeof(one));
}

void ZnLoopWakeup::clear()
{
    uint64_t count = 0;
    // One read takes the whole count, so three wakes need one clear; at zero the non-blocking read
    // returns at once.
    [[maybe_unused]] const ssize_t read = ::read(m_descriptor, &count, sizeof(count));
}

#else

ZnLoopWakeup::ZnLoopWakeup() = default;
ZnLoopWakeup::~ZnLoopWakeup() = default;

void ZnLoopWakeup::wake()
{
}

void ZnLoopWakeup::clear()
{
}

#endif
