#include "netclient/ZnNetworkThread.h"

#include "netclient/ZnNetworkPool.h"

#include <QCoreApplication>
#include <QMutex>
#include <QMutexLocker>

std::shared_ptr<ZnNetworkThread> ZnNetworkThread::shared()
{
    static QMutex lock;
    static std::weak_ptr<ZnNetworkThread> current;

    QMutexLocker locker(&lock);
    std::shared_ptr<ZnNetworkThread> thread = current.lock();
    if (!thread) {
        thread.reset(new ZnNetworkThread);
        thread->start();
        current = thread;
    }
    return thread;
}

ZnNetworkThread::ZnNetworkThread()
    : m_pool(new ZnNetworkPool)
{
    setObjectName(QStringLiteral("ZnNetworkThread"));
    m_pool->moveToThread(this);
}

ZnNetworkThread::~ZnNetworkThread()
{
    quit();
    wait();
}

// The managers' channels are deleted first: their transfers leave the pool.
void ZnNetworkThread::run()
{
    exec();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    delete m_pool;
}
