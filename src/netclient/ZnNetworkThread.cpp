#include "netclient/ZnNetworkThread.h"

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
{
    setObjectName(QStringLiteral("ZnNetworkThread"));
}

ZnNetworkThread::~ZnNetworkThread()
{
    quit();
    wait();
}
