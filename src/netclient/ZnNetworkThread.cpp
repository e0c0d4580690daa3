#include "netclient/ZnNetworkThread.h"

#include "netclient/ZnNetworkPool.h"

#include <QCoreApplication>
#include <QMutex>
#include <QMutexLocker>

#include <openssl/crypto.h>

std::shared_ptr<ZnNetworkThread> ZnNetworkThread::shared()
{
    static QMutex lock;
    static std::weak_ptr<ZnNetworkThread> current;

    QMutexLocker locker(&lock);
    std::shared_ptr<ZnNetworkThread> thread = current.lock();
    if (!thread) {
        thread.reset(new ZnNetworkThread);
        thread->start();
        thread->m_poolMade.acquire();
        current = thread;
    }
    return thread;
}

ZnNetworkThread::ZnNetworkThread()
{
    setObjectName(QStringLiteral("ZnNetworkThread"));
}

ZnNetworkThread::~ZnNetworkThread()
{
    quit();
    wait();
}

// libcurl's handles are made, used and freed in this thread alone. The managers'
// channels are deleted first: their transfers leave the pool.
void ZnNetworkThread::run()
{
    m_pool = new ZnNetworkPool;
    m_poolMade.release();
    exec();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    delete m_pool;
    // The TLS library's state of this thread goes now, not in a destructor that may still
    // run after the thread is known to have finished.
    OPENSSL_thread_stop();
}
