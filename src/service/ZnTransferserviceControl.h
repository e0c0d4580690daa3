#pragma once

#include "service/ZnOverallProgress.h"
#include "service/ZnStagingDirectory.h"

#include <zntransfer/ZnTransferStep.h>
#include <zntransfer/ZnTransferTask.h>
#include <zntransfer/ZnTransferTaskError.h>

#include <QObject>
#include <QString>

#include <memory>

// The part of a service that stays in the host's thread. It starts and stops the engine
// by its two signals, stages the input files of a task, and turns the engine's reports
// into calls on the host's observer, folding them into one overall progress figure.
// The host relies on the order of the signals and slots below: do not reorder them.
// Everything here runs in the host's thread.
class ZnTransferserviceControl : public QObject
{
    Q_OBJECT

public:
    ZnTransferserviceControl(QObject* observer, QObject* parent);
    ~ZnTransferserviceControl() override;

    void setObserver(QObject* observer);
    // Copies the task, fills in its defaults, stages its input files and starts the engine.
    void startTransferTask(const ZnTransferTask& source);
    void cancelTransferTask();

    // The path of the new copy, or an empty string when it could not be made. The copy
    // lies in the task's own staging directory, made by the first copy of the task.
    QString stageInputFile(int index, const QString& inputPath);
    // Deletes the copies this task made and their directory; the host's own files are
    // never touched.
    void removeStagedFiles();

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
    void applyDefaults();
    bool stageAllInputs();
    void notifyProgress(std::optional<int> figure);
    void notifyError(ZnTransferTaskError errortype, const QString& errorcode,
                     const QString& errormsg);

    QObject* observer;
    ZnTransferTask* task;

    // Entries of task->files, from the first, whose input path names a copy we made.
    int stagedCount = 0;
    std::unique_ptr<ZnStagingDirectory> stagingDirectory;
    ZnOverallProgress overallProgress;
};
