#pragma once

#include "ZnModuleLoader.h"
#include "ZnTransferObserver.h"

#include <zntransfer/ZnTransferTask.h>

#include <QObject>

class IZnTransferService;

// One service object of the module and the observer it notifies. It runs one task at a time,
// each task a batch of the run's inputs, and tells the batch with every notification, so that
// tasks on several slots side by side can be told apart. A task's end (progress 100, an error
// or the end of its cancel) frees the slot before it is announced, so the next task may start
// from the announcement. Lives in the main thread.
class ZnServiceSlot : public QObject
{
    Q_OBJECT
public:
    explicit ZnServiceSlot(QObject* parent = nullptr);
    // Deleting the service waits for its worker thread.
    ~ZnServiceSlot() override;

    bool create(ZnCreateServiceInstanceFunction create, QString* error);
    void start(int batch, const ZnTransferTask& task);
    // Asks the module once to cancel the running task; it still ends exactly once.
    void cancel();
    bool isBusy() const { return m_batch >= 0; }

signals:
    void progressed(int batch, int progress);
    void failed(int batch, ZnTransferTaskError error, const QString& code, const QString& message);
    void cancelFinished(int batch);

private:
    void onProgressed(int progress);
    void onFailed(ZnTransferTaskError error, const QString& code, const QString& message);
    void onCancelFinished();
    int takeBatch();

    ZnTransferObserver m_observer;
    IZnTransferService* m_service = nullptr;
    int m_batch = -1;
    bool m_cancelAsked = false;
};
