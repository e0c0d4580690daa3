#pragma once

#include "engine/ZnTransferTaskRun.h"
#include "netclient/ZnNetworkReply.h"
#include "protocol/ZnApiCall.h"

#include <zntransfer/ZnTransferStep.h>
#include <zntransfer/ZnTransferTask.h>
#include <zntransfer/ZnTransferTaskError.h>

#include <QJsonArray>
#include <QList>
#include <QObject>
#include <QStringList>
#include <QVector>

#include <functional>
#include <memory>

class ZnRequestChannel;

// The engine: runs one task at a time as a chain of single requests, in which every reply
// handler records what the service answered and sends the next request itself. Each task
// is a run of its own (ZnTransferTaskRun); a start that comes while the last run or its
// cancellation goes on is held until that run has ended.
// Constructed in the host thread, then moved to the service's worker thread; every slot
// runs there.
class ZnTransferRequestManager : public QObject
{
    Q_OBJECT

public:
    // One channel per request kind; the index is also the kind of a pending request.
    enum Channel {
        StartUploadChannel = 0,
        StartUploadCloudChannel = 1,
        UploadDataBlockChannel = 2,
        EndUploadChannel = 3,
        CommitChannel = 4,
        QueryChannel = 5,
        DownloadChannel = 6,
        CancelDataBlockUploadChannel = 7,
        CancelJobChannel = 8,
        ChannelCount = 9,
    };

    // The pause after a task's first query pass; each further pause doubles it, up to the
    // steady pause between passes. A quick job is seen soon, a long one costs one pass per
    // steady pause.
    static constexpr int FIRST_QUERY_POLL_PAUSE_MS = 250;
    static constexpr int QUERY_POLL_PAUSE_MS = 2000;
    // What the cancel requests of one stop may take together; ZNTRANSFER_CANCEL_BUDGET_MS
    // sets another.
    static constexpr int CANCEL_BUDGET_MS = 10000;
    // How long one turn of the input's digest may hold the worker before a stop gets in.
    static constexpr int DIGEST_TURN_MS = 10;
    static constexpr qint64 RESULT_CHUNK_SIZE = 5242880;
    // Block replies in a row whose "currentsize" does not pass the furthest one so far
    // before the upload counts as stuck. A few repeats of one block are the service's right.
    static constexpr int STALLED_BLOCK_REPLIES = 8;

    using ChannelFactory = std::function<ZnRequestChannel*()>;

    // Sends over the network.
    explicit ZnTransferRequestManager(QObject* parent = nullptr);
    // Sends through channels that makeChannel creates, one per request kind; the manager
    // owns them.
    ZnTransferRequestManager(const ChannelFactory& makeChannel, QObject* parent);
    ~ZnTransferRequestManager() override;

    // Lets tests poll with a pause of their own between query passes, every pass alike.
    void setQueryPollPause(int milliseconds);
    // Lets tests poll with a backoff of their own: first, doubled up to steady.
    void setQueryPollBackoff(int firstMilliseconds, int steadyMilliseconds);
    // Lets tests spend less on cancels that are never answered.
    void setCancelBudget(int milliseconds);

signals:
    void signalError(ZnTransferTaskError error, QString errorcode, QString errormsg);
    void signalTransferError(ZnTransferTaskError error, QString errorcode, QString errormsg);
    void signalTransferCancelFinished();
    void signalTransferStep(ZnTransferStep step);
    void signalUploadByte(qlonglong uploadByte, qlonglong totalByte);
    void signalQueryTransferProgress(int process);
    void signalDownloadByte(qlonglong downloadByte, qlonglong totalByte);
    // The service holds the document of this input, which the task no longer reads.
    void signalInputReleased(QString inputPath);

public slots:
    void onStart(ZnTransferTask task);
    void onStop();

private slots:
    void onStartUploadFinished(const ZnNetworkReply& reply);
    void onStartUploadCloudFinished(const ZnNetworkReply& reply);
    void onUploadDataBlockFinished(const ZnNetworkReply& reply);
    void onEndUploadFinished(const ZnNetworkReply& reply);
    void onCancelDataBlockUploadFinished(const ZnNetworkReply& reply);
    void onCommitFinished(const ZnNetworkReply& reply);
    void onQueryFinished(const ZnNetworkReply& reply);
    void onCancelJobFinished(const ZnNetworkReply& reply);
    void onDownloadFinished(const ZnNetworkReply& reply);
    void onTransferError(ZnTransferTaskError error, QString errorcode, QString errormsg);

public slots:
    // The digests of the inputs of the task whose start comes next, by index, as they were
    // taken while the inputs were staged; an empty entry, or none, leaves that digest to
    // the engine. A start takes whatever came before it, so none outlives its start.
    void onStagedDigests(QStringList md5s);

private:
    friend class ZnRequestManagerProbe;

    enum class End { Finished, Failed, Cancelled };

    void startRun(ZnTransferTask task, const QStringList& stagedDigests);
    void startHeldTask();
    void dropRunWithTheThread();
    void endRun(End end, ZnTransferTaskError error = NetworkError,
                const QString& errorcode = QString(), const QString& errormsg = QString());
    bool validateReply(const ZnNetworkReply& reply, ZnTransferTaskError statusError,
                       int alsoAccepted = 0);
    bool isSuccess(const ZnNetworkReply& reply) const;
    void reportUnusableReply(ZnTransferTaskError error, const ZnNetworkReply& reply,
                             const QString& why);
    void send(Channel channel, const ZnApiCall& call);
    void send(Channel channel, const ZnNetworkRequest& request);
    void abortPendingRequests();

    // Upload sequence.
    void doStartUpload();
    void digestCurrentFile();
    void sendStartUpload(const QString& md5);
    void doStartUploadCloud();
    void doUploadDataBlock();
    void doEndUpload();
    void doCancelDataBlockUpload();
    static qint64 nextBlockLength(const FileRecord& record);
    void finishDataBlocks(FileRecord* record);
    void releaseInput(FileRecord* record);
    void acknowledgeUpload(FileRecord* record, qint64 acknowledgedUpTo);
    bool blockSequenceMoves(FileRecord* record);

    // Job phase.
    void doCommit();
    void doQuery();
    void doDownload();
    void doCancelJob();
    void queryNextRunningJob(qint32 progress);
    bool takeResults(const ZnNetworkReply& reply, const QJsonObject& result);
    bool recordResultFiles(const ZnNetworkReply& reply, const QJsonArray& resultFiles);
    bool answersAnEmptyResult(const ZnNetworkReply& reply) const;
    bool replyHoldsTheRange(const ZnNetworkReply& reply);
    bool writeRange(const ZnNetworkReply& reply);
    void finishCurrentDownload();

    // Stop.
    void sendCancel(Channel channel, const ZnApiCall& call);
    void cancelWhatTheReplyCreated(const ZnNetworkReply& reply);
    void finishCancelWhenAnswered();
    void spendCancelBudget();

    QVector<ZnRequestChannel*> channels;
    std::unique_ptr<ZnTransferTaskRun> run;
    // Starts that came while the last run was busy, oldest first; a stopped one ends as
    // cancelled when its turn comes.
    struct HeldStart
    {
        ZnTransferTask task;
        QStringList stagedDigests;
        int stops = 0;
    };
    QList<HeldStart> heldStarts;
    QStringList nextStagedDigests;
    bool reportingEnd = false;
    int firstQueryPollPause = FIRST_QUERY_POLL_PAUSE_MS;
    int queryPollPause = QUERY_POLL_PAUSE_MS;
    int cancelBudget = CANCEL_BUDGET_MS;
};
