#pragma once

#include <zntransfer/ZnTransferTask.h>

class QObject;

// The host's handle on one service. Its table of virtual functions is the contract with
// the host: the order of these operations must not change.
//
// A service runs one task at a time, and every start ends exactly once for the host, with
// "onTransferProgress" 100, "onTransferError" or "onTransferCancelFinished". A start made
// while an earlier task (or its cancel) is still running is not lost and does not disturb
// that task: its inputs are copied at once and it is held until the earlier task has
// ended, then run; several held starts run in the order they were made, so the ends come
// in the order of the starts. The host may start a task from inside its observer's
// methods.
//
// Each request to the service is logged as it ends, under the Qt logging category
// "zntransfer.requests" at info level, which is off unless the host turns it on:
// "METHOD /path STATUS MILLISECONDS ms", status 0 when no reply came. No header, query,
// key or signature is ever in it.
class IZnTransferService
{
public:
    // Copies the task, checks its outputs and stages its input files, then starts it or
    // holds it behind the running task; returns before any network work, and never waits
    // on a file (a FIFO, a device or a directory given as an input or output is refused
    // at once). Progress, errors and the end of a cancellation reach the observer.
    virtual void startTransferTask(const ZnTransferTask& task) = 0;
    // Stops the running task and every start held before this call; each of them ends
    // with "onTransferCancelFinished", in its turn. A start made after this call runs once
    // the cancel has finished. With nothing running or held, the observer gets
    // "onTransferCancelFinished" alone.
    virtual void cancelTransferTask() = 0;
    // Replaces the observer; a null pointer silences every notification. An observer that
    // is deleted is never called again.
    virtual void setObserver(QObject* observer) = 0;
    // Returns within a second of a stop, whatever the conversion service does; held starts
    // are dropped and their copies removed, and nobody is notified.
    virtual ~IZnTransferService() = default;
};
