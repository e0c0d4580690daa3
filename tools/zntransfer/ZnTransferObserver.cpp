/*
 * Re-emits each call from the module as a signal with the same values, which ZnServiceSlot
 * connects to.
 */
#include "ZnTransferObserver.h"

void ZnTransferObserver::onTransferProgress(int progress)
{
    emit progressed(progress);
}

void ZnTransferObserver::onTransferError(ZnTransferTaskError error, QString code, QString message)
{
    emit failed(error, code, message);
}

void ZnTransferObserver::onTransferCancelFinished()
{
    emit cancelFinished();
}
