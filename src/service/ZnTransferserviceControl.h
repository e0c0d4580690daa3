#pragma once

#include "service/ZnOverallProgress.h"
#include "service/ZnStagedTask.h"

#include <zntransfer/ZnTransferStep.h>
#include <zntransfer/ZnTransferTask.h>
#include <zntransfer/ZnTransferTaskError.h>

#include <QObject>
#include <QPointer>
#include <QString>

#include <deque>
#include <memory>
#include <optional>

// The part of a service that stays in the host's thread. It starts and stops the engine
// by its two signals, stages the input files of a task, and turns the engine's reports
// into calls on the host's observer, folding them into one overall progress figure.
//
// The engine gets one task at a time, which it ends with step 8, an error or the end of a
// cancel; the control holds the starts that come meanwhile and ends each start exactly
// once, in the order of the starts, as IZnTransferService promises the host.
//
// The host relies on the order of the signals and slots below: do not reorder them.
// Everything here runs in the host's thread.
class ZnTransferserviceControl : public QObject
{
    Q_OBJECT

public:
    ZnTransferserviceControl(QObject* observer, QObject* parent);
    ~ZnTransferserviceControl() override;

    // A deleted observer is never called: the control holds it by a guarded pointer.
    void setObserver(QObject* observer);
    // The engine learns the digests its start's staged copies were given as they were
    // copied by its slot onStagedDigests(QStringList), called just before each start
    // signal and delivered the same way, so that it never reads a copy twice.
    void setDigestReceiver(QObject* engine);
    // Copies the task, fills in its defaults, checks its outputs, stages its input files
    // and starts the engine, or holds the task until the one before it has ended.
    void startTransferTask(const ZnTransferTask& source);
    void cancelTransferTask();
    // Removes the staged copy of that path, if the running task made it. Not a slot: the
    // host knows the control's signals and slots by their order.
    void releaseStagedCopy(const QString& stagedPath);

signals:
    void signalStartTranseferTask(ZnTransferTask);
    void signalCancelTransferTask();

public slots:
    void onTransferError(ZnTransferTaskError errortype, QString errorcode, QString errormsg);
    void onTransferCancelFinished();
    void onQueryTransferProgress(int progress);
    void onTransferStep(ZnTransferStep);
    void onUploadByte(qlonglong uploadByte, qlonglong totalByte);
    void onDownloadByte(qlonglong downloadByte, qlonglong totalByte);

private:
    // Why a task was not started; it reaches the host as an error.
    struct Refusal
    {
        ZnTransferTaskError errortype;
        QString errorcode;
        QString errormsg;
    };

    struct HeldStart
    {
        std::unique_ptr<ZnStagedTask> task;
        std::optional<Refusal> refusal;
        bool cancelled = false;
    };

    static std::optional<Refusal> takeIn(ZnStagedTask& task);
    void startNextHeld();
    bool endRunningTask(bool endedByCancel);
    void handOverDigests(const QStringList& md5s);
    void notifyProgress(std::optional<int> figure);
    void notifyError(ZnTransferTaskError errortype, const QString& errorcode,
                     const QString& errormsg);
    void notifyCancelFinished();

    QPointer<QObject> observer;
    QPointer<QObject> digestReceiver;
    // The task in the engine; null between tasks.
    std::unique_ptr<ZnStagedTask> task;

    std::deque<HeldStart> heldStarts;
    // The running task has been told to stop.
    bool stopSent = false;
    // A stop reached the engine after its task had ended; the next task starts once the
    // engine has answered it.
    bool awaitingStopAnswer = false;
    ZnOverallProgress overallProgress;
};
