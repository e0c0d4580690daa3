#pragma once

#include "engine/FileRecord.h"
#include "engine/PendingRequest.h"
#include "engine/job/ZnDownloadRange.h"
#include "protocol/ZnFileDigest.h"

#include <zntransfer/ZnTransferTask.h>

#include <QList>
#include <QTimer>

#include <vector>

// One task from its start to its end: the engine's own copy of the task, its records and
// queues, its requests in flight and, once it is stopped, its cancellation. A reply whose
// serial the run does not hold is not its own, or came after its end, and is dropped.
// Made, used and deleted on the worker thread.
class ZnTransferTaskRun
{
public:
    explicit ZnTransferTaskRun(ZnTransferTask task);
    ZnTransferTaskRun(const ZnTransferTaskRun&) = delete;
    ZnTransferTaskRun& operator=(const ZnTransferTaskRun&) = delete;

    // The request of that serial, taken out of requests, or one of kind -1.
    static PendingRequest take(QList<PendingRequest>& requests, const ZnNetworkSerial& serial);

    void closeAllFiles();
    // Closes and removes every part file; the outputs stay as they were.
    void discardOutputs();
    // Gives every record's part file its output's name; false when one could not take it.
    bool commitOutputs();

    // Whether the run still needs the worker: running, or cancelling after a stop.
    bool isBusy() const { return !ended || cancelling; }

    const ZnTransferTask task;
    std::vector<FileRecord> fileRecords;
    FileRecord* currentFile = nullptr;
    QList<FileRecord*> startUploadQueue;
    QList<FileRecord*> dataBlockQueue;
    QList<FileRecord*> endUploadQueue;
    QList<FileRecord*> commitQueue;
    QList<FileRecord*> jobList;
    QList<FileRecord*> downloadQueue;
    QList<FileRecord*> cloudUploadQueue;
    QList<PendingRequest> pendingRequests;
    qint64 uploadedBytes = 0;
    qint64 inputBytesTotal = 0;
    qint64 downloadedBytes = 0;
    qint64 resultBytesTotal = 0;
    ZnDownloadRange rangeInFlight;

    // The digest of currentFile's input, a few slices per turn of the event loop.
    ZnFileDigest digest;
    QTimer digestTurn;
    QTimer queryPause;
    // The pause after the next query pass; it grows after each pass up to the steady one.
    int nextQueryPause = 0;

    bool stopped = false;
    // The task has reported its end: finished, failed or cancelled.
    bool ended = false;

    // Cancellation: the cancels in flight, the start-uploads and commits let finish so what
    // they create can be cancelled too, the stops that wait for its end and its budget.
    bool cancelling = false;
    QList<PendingRequest> cancelRequests;
    QList<PendingRequest> finishingRequests;
    int stopsToAnswer = 0;
    QTimer cancelBudget;
};
