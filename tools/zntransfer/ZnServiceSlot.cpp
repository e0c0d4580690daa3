/*
 * Ties the module's notifications to the batch a slot is running. start records the batch, the
 * observer's signals are passed on with that number, and a final one goes through takeBatch, which
 * makes the slot idle again. create must succeed before start, since start uses the service
 * unchecked.
 */
#include "ZnServiceSlot.h"

#include <zntransfer/IZnTransferService.h>

ZnServiceSlot::ZnServiceSlot(QObject* parent) : QObject(parent)
{
    connect(&m_observer, &ZnTransferObserver::progressed, this, &ZnServiceSlot::onProgressed);
    connect(&m_observer, &ZnTransferObserver::failed, this, &ZnServiceSlot::onFailed);
    connect(&m_observer, &ZnTransferObserver::cancelFinished, this, &ZnServiceSlot::onCancelFinished);
}

ZnServiceSlot::~ZnServiceSlot()
{
    delete m_service;
}

bool ZnServiceSlot::create(ZnCreateServiceInstanceFunction create, QString* error)
{
    void* service = nullptr;
    // A success code with a null object is refused too, so m_service is set only to a real one.
    if (create(QStringLiteral("IZnTransferService"), &m_observer, &service) != ZN_S_OK || !service) {
        *error = QStringLiteral("the module offers no IZnTransferService");
        return false;
    }
    m_service = static_cast<IZnTransferService*>(service);
    return true;
}

void ZnServiceSlot::start(int batch, const ZnTransferTask& task)
{
    // Set before the module is called, since notifications are dropped while no batch is recorded.
    m_batch = batch;
    m_cancelAsked = false;
    m_service->startTransferTask(task);
}

void ZnServiceSlot::cancel()
{
    if (!isBusy() || m_cancelAsked)
        return;
    m_cancelAsked = true;
    m_service->cancelTransferTask();
}

void ZnServiceSlot::onProgressed(int progress)
{
    // A notification that arrives after the task's end has no batch to belong to and is dropped.
    if (!isBusy())
        return;
    const int batch = progress >= 100 ? takeBatch() : m_batch;
    emit progressed(batch, progress);
}

void ZnServiceSlot::onFailed(ZnTransferTaskError error, const QString& code, const QString& message)
{
    if (isBusy())
        emit failed(takeBatch(), error, code, message);
}

void ZnServiceSlot::onCancelFinished()
{
    if (isBusy())
        emit cancelFinished(takeBatch());
}

// Returns the batch and resets it to -1 first, so isBusy is already false when the caller's signal
// goes out.
int ZnServiceSlot::takeBatch()
{
    const int batch = m_batch;
    m_batch = -1;
    return batch;
}
