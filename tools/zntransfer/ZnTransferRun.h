#pragma once

#include "ZnCliOptions.h"
#include "ZnExitStatus.h"
#include "ZnJsonEvents.h"
#include "ZnModuleLoader.h"
#include "ZnOutputTarget.h"
#include "ZnProgressReport.h"
#include "ZnServiceSlot.h"

#include <zntransfer/ZnTransferTask.h>

#include <QObject>
#include <QSet>
#include <QTemporaryDir>
#include <QTimer>

#include <memory>
#include <vector>

class QFileInfo;
class ZnLocalService;
class ZnVerboseLog;

// One invocation of the command-line host: it checks everything it can before a byte is
// sent (settings, then each document's input and output, what the local service
// converts), naming every document that cannot be converted as asked on a line of its own;
// then it starts a local zn-convd (ZnLocalService) when no server is named, loads the module, runs the
// documents as tasks and reports how it ended. With --jobs 1 one task carries every
// document; otherwise each document is a task of its own, and that many service objects of
// the module (ZnServiceSlot) each take the next one as the last ends, one progress figure
// summing them. Results go to part files (ZnOutputTarget).
//   - By default a run writes all its results or none: a refused document starts nothing,
//     results reach their outputs only once every task has succeeded, and the first task
//     that fails stops the others.
//   - With --keep-going every document is a task of its own: refused documents are left
//     out, a failed task stops no other, and each result is written as its task succeeds;
//     the run ends by counting the documents that failed.
//   - With --skip-existing a document whose output exists is left out, its input not sent.
// The exit status tells the kind of failure (ZnExitStatus). Staged inputs, the local
// service's store and part files of non-regular outputs live in a temporary directory of
// this run, removed at its end. Lives in the main thread.
class ZnTransferRun : public QObject
{
    Q_OBJECT
public:
    explicit ZnTransferRun(const ZnCliOptions& options);
    ~ZnTransferRun() override;

    // False when the task could not be started; the reason has been printed and
    // exitStatus() tells how to end.
    bool start();
    int exitStatus() const { return m_exitStatus; }
    // The first interrupt cancels the task; another one gives up waiting for the cancel.
    void interrupt(int signalNumber);

signals:
    void finished(int exitStatus);

private:
    bool prepare(QString* error);
    bool useOwnTemporaryDirectory(QString* error);
    void checkDocuments();
    bool checkInput(int index);
    bool stageInput(int index, QString* error);
    bool stageWithImages(int index, const QFileInfo& input, QString* error);
    bool stageUnderItsType(int index, const QFileInfo& input, QString* error);
    QString stagingPath(int index, const QFileInfo& input) const;
    bool stageStandardInput(int index, QString* error);
    void refuse(int index, const QString& text, int status);
    void noteFailure(int index, int status);
    void refuseRun();
    bool makeOutputDirectory(QString* error);
    bool prepareServer(ZnTransferTask* task, const QString& secret, QString* error);
    bool startLocalService(QString* error);
    bool useLocalService(ZnTransferTask* task, QString* error);
    void planBatches();
    bool createSlots(QString* error);
    bool createPartFiles(QString* error);
    void startTasks();
    void fail(const QString& error, int status = ZnExitStatus::failed);
    ZnTransferTask buildTask() const;
    ZnTransferTask taskFor(int batch) const;
    QString inputNames(int batch) const;
    int overallProgress() const;
    ZnProgressReport::Figures batchFigures(int batch, int progress) const;

    void startNextBatch(ZnServiceSlot* slot);
    void onProgressed(ZnServiceSlot* slot, int batch, int progress);
    void onFailed(ZnServiceSlot* slot, int batch, ZnTransferTaskError error, const QString& code,
                  const QString& message);
    void onCancelFinished(ZnServiceSlot* slot, int batch);
    void onTaskEnded(ZnServiceSlot* slot);
    void endAfterLastTask();
    void endKeptGoing();
    void endWithoutTasks();
    void endDone();
    void stopTasks();
    void onTimeout();
    void cancel(const QString& why);
    void commitResults();
    void commitOutput(int index);
    void quitAtOnce(int status);
    void end(int status, const QString& outcome, const QString& reason = QString());
    void report(const QString& message);
    void say(const QString& message);

    const ZnCliOptions m_options;
    QTemporaryDir m_temporaryDirectory;  // removed last, after everything that lives in it
    ZnProgressReport m_progress;
    ZnJsonEvents m_events;
    ZnModuleLoader m_loader;
    QStringList m_inputs;  // by input, as the module reads them; standard input staged into a file
    QStringList m_notEmbedded;  // "document: image (why), ...", for the one warning
    std::vector<ZnOutputTarget> m_outputs;  // by input; empty when the service keeps the results
    QList<int> m_planned;                   // the inputs that go to the service
    QSet<int> m_failedDocuments;            // refused, or their task failed
    QList<int> m_failureStatuses;           // the exit status of each failure, the first first
    QStringList m_refusals;                 // why documents were refused, in order
    bool m_localRefused = false;            // a document the local service cannot convert
    QStringList m_written;
    std::unique_ptr<ZnVerboseLog> m_verbose;  // with -v
    std::unique_ptr<ZnLocalService> m_local;  // stopped after the module's services
    std::vector<std::unique_ptr<ZnServiceSlot>> m_slots;
    ZnTransferTask m_task;             // what every task shares: the service and the task's members
    QList<QList<int>> m_batches;       // the inputs of each task, by index
    QList<qint64> m_batchWeights;      // the bytes of each task's inputs, at least 1
    QList<int> m_batchProgress;
    int m_nextBatch = 0;
    int m_runningTasks = 0;
    int m_doneTasks = 0;
    QString m_failure;                 // the first task's error, which ends a run that does not keep going
    QTimer m_deadline;
    int m_interruptSignal = 0;
    bool m_timedOut = false;
    bool m_cancelling = false;
    bool m_ended = false;
    int m_exitStatus = 0;
};
