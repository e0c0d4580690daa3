/*
 * Wraps each connection's task for an httplib thread pool, so that the limiter is told on the same
 * thread once serving has returned.
 */
#include "ZnServerThreadPool.h"

#include "ZnConnectionLimiter.h"

ZnServerThreadPool::ZnServerThreadPool(size_t threads, ZnConnectionLimiter& limiter)
    : m_pool(threads)
    , m_limiter(limiter)
{
}

void ZnServerThreadPool::enqueue(std::function<void()> serveConnection)
{
    m_pool.enqueue([this, serveConnection = std::move(serveConnection)] {
        serveConnection();
        m_limiter.connectionEnded();
    });
}

void ZnServerThreadPool::shutdown()
{
    m_pool.shutdown();
}
