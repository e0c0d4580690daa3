#pragma once

#include <httplib.h>

#include <memory>

class ZnConnectionLimiter;

// The HTTP server's threads: each serves one connection at a time, and tells the limiter
// when it is done with it.
class ZnServerThreadPool : public httplib::TaskQueue
{
public:
    ZnServerThreadPool(size_t threads, ZnConnectionLimiter& limiter);

    void enqueue(std::function<void()> serveConnection) override;
    void shutdown() override;

private:
    httplib::ThreadPool m_pool;
    ZnConnectionLimiter& m_limiter;
};
