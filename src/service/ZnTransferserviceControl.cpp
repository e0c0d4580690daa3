#include "service/ZnTransferserviceControl.h"

#include "service/ZnOutputPathCheck.h"

#include <utility>

ZnTransferserviceControl::ZnTransferserviceControl(QObject* observer, QObject* parent)
    : QObject(parent), observer(observer)
{
}

// The service deletes the control after its worker thread has ended, so the copies of a
// task still running, and of the starts held behind it, go here and are not left behind.
ZnTransferserviceControl::~ZnTransferserviceControl() = default;

void ZnTransferserviceControl::setObserver(QObject* newObserver)
{
    observer = newObserver;
}

void ZnTransferserviceControl::setDigestReceiver(QObject* engine)
{
    digestReceiver = engine;
}

void ZnTransferserviceControl::startTransferTask(const ZnTransferTask& source)
{
    HeldStart start{std::make_unique<ZnStagedTask>(source), std::nullopt};
    start.refusal = takeIn(*start.task);
    heldStarts.push_back(std::move(start));
    startNextHeld();
}

// Outputs first, then what the inputs are: a task that could not write its results, or
// whose documents the service could not take, stages nothing.
std::optional<ZnTransferserviceControl::Refusal> ZnTransferserviceControl::takeIn(ZnStagedTask& task)
{
    if (ZnOutputPathCheck::writesOutputs(task.record())) {
        const QString problem = ZnOutputPathCheck::problemWith(task.record().files);
        if (!problem.isEmpty())
            return Refusal{OutputFileError, QString(), problem};
    }
    const QString inputProblem = task.problemWithInputs();
    if (!inputProblem.isEmpty())
        return Refusal{StartUploadError, QString(), inputProblem};
    if (!task.stageAllInputs())
        return Refusal{StartUploadError, QString(), QString()};
    return std::nullopt;
}

void ZnTransferserviceControl::cancelTransferTask()
{
    for (HeldStart& start : heldStarts)
        start.cancelled = true;
    if (task) {
        // One stop per task: the engine ends the task once, however often the host asks.
        if (!stopSent)
            emit signalCancelTransferTask();
        stopSent = true;
        return;
    }
    if (heldStarts.empty())
        notifyCancelFinished();
}

// Each held start in turn, until one is in the engine. A start refused at its intake, or
// cancelled while held, ends here in its turn.
void ZnTransferserviceControl::startNextHeld()
{
    while (!task && !awaitingStopAnswer && !heldStarts.empty()) {
        HeldStart next = std::move(heldStarts.front());
        heldStarts.pop_front();
        if (next.refusal) {
            notifyError(next.refusal->errortype, next.refusal->errorcode, next.refusal->errormsg);
        } else if (next.cancelled) {
            notifyCancelFinished();
        } else {
            task = std::move(next.task);
            stopSent = false;
            overallProgress.reset();
            handOverDigests(task->stagedDigests());
            emit signalStartTranseferTask(task->record());
        }
    }
}

// False for an end with no task in the engine: the task has had its end already. The
// engine answers every stop with the end of a cancel; a stop that crossed its task's end
// on the way is answered after that end, and the next task waits for the answer so that
// it cannot be taken for its own end.
bool ZnTransferserviceControl::endRunningTask(bool endedByCancel)
{
    if (!task)
        return false;
    task.reset();
    awaitingStopAnswer = stopSent && !endedByCancel;
    stopSent = false;
    return true;
}

void ZnTransferserviceControl::onTransferError(ZnTransferTaskError errortype, QString errorcode,
                                               QString errormsg)
{
    if (!endRunningTask(false))
        return;
    notifyError(errortype, errorcode, errormsg);
    startNextHeld();
}

void ZnTransferserviceControl::onTransferCancelFinished()
{
    if (std::exchange(awaitingStopAnswer, false)) {
        startNextHeld();
        return;
    }
    if (!endRunningTask(true))
        return;
    notifyCancelFinished();
    startNextHeld();
}

void ZnTransferserviceControl::onQueryTransferProgress(int jobProgress)
{
    notifyProgress(overallProgress.job(jobProgress));
}

void ZnTransferserviceControl::onTransferStep(ZnTransferStep step)
{
    if (step != TransferFinished || !endRunningTask(false))
        return;
    notifyProgress(overallProgress.finished());
    startNextHeld();
}

void ZnTransferserviceControl::onUploadByte(qlonglong uploadByte, qlonglong totalByte)
{
    notifyProgress(overallProgress.upload(uploadByte, totalByte));
}

void ZnTransferserviceControl::onDownloadByte(qlonglong downloadByte, qlonglong totalByte)
{
    notifyProgress(overallProgress.download(downloadByte, totalByte));
}

// A release that reaches the control after its task ended names none of the running
// task's copies, which lie in a directory of their own, and removes nothing.
void ZnTransferserviceControl::releaseStagedCopy(const QString& stagedPath)
{
    if (task)
        task->removeStagedCopy(stagedPath);
}

// Delivered as the start signal is, so the engine has them before the start they are for.
void ZnTransferserviceControl::handOverDigests(const QStringList& md5s)
{
    if (digestReceiver)
        QMetaObject::invokeMethod(digestReceiver, "onStagedDigests", Qt::AutoConnection,
                                  Q_ARG(QStringList, md5s));
}

void ZnTransferserviceControl::notifyProgress(std::optional<int> figure)
{
    if (observer && figure)
        QMetaObject::invokeMethod(observer, "onTransferProgress", Qt::QueuedConnection,
                                  Q_ARG(int, *figure));
}

void ZnTransferserviceControl::notifyError(ZnTransferTaskError errortype,
                                           const QString& errorcode, const QString& errormsg)
{
    if (observer)
        QMetaObject::invokeMethod(observer, "onTransferError", Qt::QueuedConnection,
                                  Q_ARG(ZnTransferTaskError, errortype),
                                  Q_ARG(QString, errorcode), Q_ARG(QString, errormsg));
}

void ZnTransferserviceControl::notifyCancelFinished()
{
    if (observer)
        QMetaObject::invokeMethod(observer, "onTransferCancelFinished", Qt::QueuedConnection);
}
