#pragma once

// A descriptor that any thread makes readable to wake a thread waiting on it beside
// others: an event loop blocked in poll() learns at once that something it was not
// waiting for on its sockets wants it. On Linux an eventfd; elsewhere none, and the loop
// has to notice on its own.
class ZnLoopWakeup
{
public:
    ZnLoopWakeup();
    ~ZnLoopWakeup();
    ZnLoopWakeup(const ZnLoopWakeup&) = delete;
    ZnLoopWakeup& operator=(const ZnLoopWakeup&) = delete;

    bool isValid() const { return m_descriptor >= 0; }
    // To poll for reading; -1 when there is none.
    int descriptor() const { return m_descriptor; }
    // Safe to call from any thread.
    void wake();
    // By the woken thread, before it looks at what changed.
    void clear();

private:
    int m_descriptor = -1;
};
