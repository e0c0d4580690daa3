#pragma once

#include <zntransfer/IZnTransferService.h>

#include <QThread>

class ZnTransferRequestManager;
class ZnTransferserviceControl;

// One service: the engine on a worker thread of its own and the control in the thread
// that created the service, wired together by queued connections. Every operation must be
// called from the creating thread, which must run an event loop.
class ZnTransferServiceImpl final : public IZnTransferService
{
public:
    explicit ZnTransferServiceImpl(QObject* observer);
    // Ends the worker thread, whose last act is to delete the engine, and waits for it;
    // queued work the worker has not begun is dropped.
    ~ZnTransferServiceImpl() override;

    void startTransferTask(const ZnTransferTask& task) override;
    void cancelTransferTask() override;
    void setObserver(QObject* observer) override;

    // False when one of the connections between control and engine could not be made,
    // which means a signal or slot signature no longer matches its counterpart.
    bool isWired() const;

private:
    bool connectControlAndEngine();

    ZnTransferRequestManager* requestManager;
    ZnTransferserviceControl* control;
    QThread workerThread;

    bool wired = false;
};
