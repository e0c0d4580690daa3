/*
 * Arms the run's timers, matches a reply to its request by serial and settles the run's files.
 * Part files end either committed under their output's name or discarded. Closing all files
 * discards them too, so a commit has to come first.
 */
#include "engine/ZnTransferTaskRun.h"

ZnTransferTaskRun::ZnTransferTaskRun(ZnTransferTask task) : task(std::move(task))
{
    digestTurn.setSingleShot(true);
    // With an interval of 0 the timer fires from the event loop, so a queued stop can get in
    // between two turns of the digest.
    digestTurn.setInterval(0);
    queryPause.setSingleShot(true);
    queryPause.setTimerType(Qt::PreciseTimer);
    cancelBudget.setSingleShot(true);
    cancelBudget.setTimerType(Qt::PreciseTimer);
}

PendingRequest ZnTransferTaskRun::take(QList<PendingRequest>& requests,
                                       const ZnNetworkSerial& serial)
{
    for (int i = 0; i < requests.size(); ++i) {
        if (requests.at(i).serial == serial)
            return requests.takeAt(i);
    }
    return PendingRequest();
}

void ZnTransferTaskRun::closeAllFiles()
{
    for (FileRecord& record : fileRecords) {
        if (record.inputFile)
            record.inputFile->close();
    }
    discardOutputs();
}

void ZnTransferTaskRun::discardOutputs()
{
    for (FileRecord& record : fileRecords) {
        if (record.partFile)
            record.partFile->discard();
    }
}

bool ZnTransferTaskRun::commitOutputs()
{
    // One failed commit does not end the loop; the other records are still tried.
    bool allCommitted = true;
    for (FileRecord& record : fileRecords) {
        if (!record.partFile)
            continue;
        // A result of unknown size is whatever its one range brought.
        const qint64 size = record.resultFiles.isEmpty() ? 0 : record.resultFiles.first().size;
        // A known size of 500 is passed as 500 whatever the part file holds.
        if (!record.partFile->commit(size > 0 ? size : record.partFile->size()))
            allCommitted = false;
    }
    return allCommitted;
}
