#pragma once

#include <QSemaphore>
#include <QThread>

#include <memory>

class ZnNetworkPool;

// The one thread in which the library's transfers run, shared by every manager. It starts
// with the first manager and stops when the last one is gone, so no thread of the library
// outlives its managers: a module must not be unloaded or a process ended with it running.
// Its pool of connections lives and dies with it.
class ZnNetworkThread final : public QThread
{
    Q_OBJECT

public:
    static std::shared_ptr<ZnNetworkThread> shared();
    // Quits the event loop and waits for it; never call it from the thread itself.
    ~ZnNetworkThread() override;

    // Made in this thread once it runs and used from it only; set before shared() returns.
    ZnNetworkPool* pool() const { return m_pool; }

protected:
    void run() override;

private:
    ZnNetworkThread();

    ZnNetworkPool* m_pool = nullptr;
    QSemaphore m_poolMade;
};
