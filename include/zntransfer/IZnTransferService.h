#pragma once

#include <zntransfer/ZnTransferTask.h>

class QObject;

// The host's handle on one service. Its table of virtual functions is the contract with
// the host: the order of these operations must not change.
class IZnTransferService
{
public:
    // Copies the task, stages its input files and starts it; returns before any network
    // work. Progress, errors and the end of a cancellation reach the observer.
    virtual void startTransferTask(const ZnTransferTask& task) = 0;
    // Stops the running task; the observer's "onTransferCancelFinished" follows.
    virtual void cancelTransferTask() = 0;
    // Replaces the observer; a null pointer silences every notification.
    virtual void setObserver(QObject* observer) = 0;
    virtual ~IZnTransferService() = default;
};
