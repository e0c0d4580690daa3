#include "engine/ZnTransferRequestManager.h"

#include "engine/job/ZnContentRange.h"
#include "netclient/ZnBodySink.h"
#include "netclient/ZnBodySource.h"
#include "netclient/ZnNetworkManager.h"
#include "protocol/ZnJobRequests.h"
#include "protocol/ZnReplyReader.h"
#include "protocol/ZnUploadRequests.h"

#include <QElapsedTimer>
#include <QFileInfo>
#include <QScopedValueRollback>
#include <QThread>

#include <limits>
#include <utility>

namespace {
// The service decides whether results stay in its storage or are fetched: "ic" means
// they are downloaded into the host's output files.
const QString downloadStorageType = QStringLiteral("ic");

// An error page says what went wrong in its first lines; more of a body would put the
// document's own bytes, or a hostile service's megabytes, into the text the host shows.
constexpr int messageBodyLimit = 1024;

// The start of the body as text, up to its first zero byte.
QString bodyText(const QByteArray& body)
{
    const QByteArray start = body.left(messageBodyLimit);
    const int end = start.indexOf('\0');
    return QString::fromUtf8(end < 0 ? start : start.left(end));
}

int cancelBudgetFromEnvironment()
{
    bool ok = false;
    const int milliseconds = qEnvironmentVariableIntValue("ZNTRANSFER_CANCEL_BUDGET_MS", &ok);
    return ok && milliseconds > 0 ? milliseconds : ZnTransferRequestManager::CANCEL_BUDGET_MS;
}

// The module never asks for a coding: bytes in one would be written as the document.
bool isIdentityCoding(const QByteArray& contentEncoding)
{
    const QByteArray coding = contentEncoding.trimmed().toLower();
    return coding.isEmpty() || coding == "identity";
}

// A range's body went into the part file; anything else the service said is in the reply.
qint64 bodyLengthOf(const ZnNetworkReply& reply)
{
    return reply.getSunkBytes() + reply.getData().size();
}

constexpr int partialContent = 206;
constexpr int rangeNotSatisfiable = 416;
} // namespace

ZnTransferRequestManager::ZnTransferRequestManager(QObject* parent)
    : ZnTransferRequestManager([] { return new ZnNetworkManager; }, parent)
{
}

ZnTransferRequestManager::ZnTransferRequestManager(const ChannelFactory& makeChannel,
                                                   QObject* parent)
    : QObject(parent), cancelBudget(cancelBudgetFromEnvironment())
{
    qRegisterMetaType<ZnNetworkReply>("ZnNetworkReply");
    qRegisterMetaType<ZnTransferTaskError>("ZnTransferTaskError");
    qRegisterMetaType<ZnTransferStep>("ZnTransferStep");

    static const char* const replySlots[ChannelCount] = {
        SLOT(onStartUploadFinished(const ZnNetworkReply&)),
        SLOT(onStartUploadCloudFinished(const ZnNetworkReply&)),
        SLOT(onUploadDataBlockFinished(const ZnNetworkReply&)),
        SLOT(onEndUploadFinished(const ZnNetworkReply&)),
        SLOT(onCommitFinished(const ZnNetworkReply&)),
        SLOT(onQueryFinished(const ZnNetworkReply&)),
        SLOT(onDownloadFinished(const ZnNetworkReply&)),
        SLOT(onCancelDataBlockUploadFinished(const ZnNetworkReply&)),
        SLOT(onCancelJobFinished(const ZnNetworkReply&)),
    };
    for (const char* replySlot : replySlots) {
        ZnRequestChannel* channel = makeChannel();
        channels.append(channel);
        connect(channel, SIGNAL(finished(const ZnNetworkReply&)), this, replySlot);
    }
    connect(this, SIGNAL(signalTransferError(ZnTransferTaskError, QString, QString)), this,
            SLOT(onTransferError(ZnTransferTaskError, QString, QString)));
}

ZnTransferRequestManager::~ZnTransferRequestManager()
{
    qDeleteAll(channels);
}

void ZnTransferRequestManager::setQueryPollPause(int milliseconds)
{
    setQueryPollBackoff(milliseconds, milliseconds);
}

void ZnTransferRequestManager::setQueryPollBackoff(int firstMilliseconds, int steadyMilliseconds)
{
    firstQueryPollPause = qMin(firstMilliseconds, steadyMilliseconds);
    queryPollPause = steadyMilliseconds;
}

void ZnTransferRequestManager::setCancelBudget(int milliseconds)
{
    cancelBudget = milliseconds;
}

// Task start, stop and end -----------------------------------------------------------------

void ZnTransferRequestManager::onStart(ZnTransferTask task)
{
    // The last task, or its cancellation, still goes on: this one waits for its end, so
    // neither sees the other's records. A start made while that end is being reported
    // waits too: the run that reports it must outlive the report.
    QStringList stagedDigests = std::exchange(nextStagedDigests, QStringList());
    if ((run && run->isBusy()) || !heldStarts.isEmpty() || reportingEnd) {
        heldStarts.append(HeldStart{std::move(task), std::move(stagedDigests)});
        return;
    }
    startRun(std::move(task), stagedDigests);
}

void ZnTransferRequestManager::onStagedDigests(QStringList md5s)
{
    nextStagedDigests = std::move(md5s);
}

void ZnTransferRequestManager::startRun(ZnTransferTask task, const QStringList& stagedDigests)
{
    connect(QThread::currentThread(), &QThread::finished, this,
            &ZnTransferRequestManager::dropRunWithTheThread,
            Qt::ConnectionType(Qt::DirectConnection | Qt::UniqueConnection));
    run = std::make_unique<ZnTransferTaskRun>(std::move(task));
    run->nextQueryPause = firstQueryPollPause;
    connect(&run->digestTurn, &QTimer::timeout, this, &ZnTransferRequestManager::digestCurrentFile);
    connect(&run->queryPause, &QTimer::timeout, this, &ZnTransferRequestManager::doQuery);
    connect(&run->cancelBudget, &QTimer::timeout, this, &ZnTransferRequestManager::spendCancelBudget);

    if (run->task.cloudUpload) {
        run->fileRecords = std::vector<FileRecord>(1);
        run->cloudUploadQueue.append(&run->fileRecords.front());
        emit signalTransferStep(CloudUploadStarted);
        doStartUploadCloud();
        return;
    }

    const QList<QPair<QString, QString>>& files = run->task.files;
    run->fileRecords = std::vector<FileRecord>(static_cast<size_t>(files.size()));
    for (int i = 0; i < files.size(); ++i) {
        FileRecord& record = run->fileRecords[static_cast<size_t>(i)];
        record.index = i;
        record.inputFile = std::make_unique<QFile>(files.at(i).first);
        record.inputFile->open(QIODevice::ReadOnly);
        record.inputSize = record.inputFile->size();
        record.outputPath = files.at(i).second;
        record.inputDigest = stagedDigests.value(i);
        run->startUploadQueue.append(&record);
        run->inputBytesTotal += record.inputSize;
    }
    emit signalTransferStep(UploadStarted);
    doStartUpload();
}

// Queued, so a task never starts inside the handler that ended the last one.
void ZnTransferRequestManager::startHeldTask()
{
    while (!heldStarts.isEmpty() && !(run && run->isBusy())) {
        HeldStart next = heldStarts.takeFirst();
        if (next.stops == 0) {
            startRun(std::move(next.task), next.stagedDigests);
            return;
        }
        // Stopped before its turn came: nothing of it ever reached the service.
        for (int stop = 0; stop < next.stops; ++stop)
            emit signalTransferCancelFinished();
    }
}

// Runs in the worker thread as it ends: the run's timers can only be stopped there, and a
// task cut off by the end of the service removes its part files.
void ZnTransferRequestManager::dropRunWithTheThread()
{
    run.reset();
    heldStarts.clear();
}

void ZnTransferRequestManager::onStop()
{
    // A stop that follows a held start is that start's.
    if (!heldStarts.isEmpty()) {
        ++heldStarts.last().stops;
        return;
    }
    if (!run) {
        emit signalTransferCancelFinished();
        return;
    }
    ++run->stopsToAnswer;
    // A stop during a cancellation ends with it.
    if (run->cancelling)
        return;
    run->stopped = true;
    run->cancelling = true;
    run->digestTurn.stop();
    run->queryPause.stop();
    run->closeAllFiles();
    run->cancelBudget.start(cancelBudget);
    abortPendingRequests();
    doCancelDataBlockUpload();
    doCancelJob();
    finishCancelWhenAnswered();
}

void ZnTransferRequestManager::abortPendingRequests()
{
    for (const PendingRequest& pending : qAsConst(run->pendingRequests)) {
        // What a start-upload or a commit creates at the service is cancelled once its
        // reply names it.
        if (pending.kind == StartUploadChannel || pending.kind == CommitChannel) {
            run->finishingRequests.append(pending);
            continue;
        }
        channels.at(pending.kind)->abort(pending.serial);
        // Whether the service closed the upload before the abort is unknown: it is
        // cancelled with the others that are still open.
        if (pending.kind == EndUploadChannel)
            run->endUploadQueue.prepend(run->currentFile);
    }
    run->pendingRequests.clear();
}

// The one place where a task ends: it reports its end once, and its part files go.
void ZnTransferRequestManager::endRun(End end, ZnTransferTaskError error, const QString& errorcode,
                                      const QString& errormsg)
{
    const QScopedValueRollback<bool> reporting(reportingEnd, true);
    run->closeAllFiles();
    if (end == End::Cancelled) {
        run->cancelBudget.stop();
        run->cancelling = false;
        run->ended = true;
        const int stops = std::exchange(run->stopsToAnswer, 0);
        for (int stop = 0; stop < stops; ++stop)
            emit signalTransferCancelFinished();
    } else if (!run->ended) {
        run->ended = true;
        if (end == End::Finished)
            emit signalTransferStep(TransferFinished);
        else
            emit signalError(error, errorcode, errormsg);
    }
    if (!heldStarts.isEmpty())
        QMetaObject::invokeMethod(this, [this] { startHeldTask(); }, Qt::QueuedConnection);
}

// Validation, sending and errors --------------------------------------------------------

bool ZnTransferRequestManager::validateReply(const ZnNetworkReply& reply,
                                             ZnTransferTaskError statusError, int alsoAccepted)
{
    if (!run || ZnTransferTaskRun::take(run->pendingRequests, reply.getSerial()).kind < 0)
        return true;

    if (reply.sinkFailed()) {
        emit signalTransferError(OutputFileError, QString(), QString());
        return true;
    }
    if (reply.getError() != 0) {
        // What a range brought before it broke off is part of the document, never a
        // message; the transport's words say what happened.
        const QString message = statusError == DownloadError || reply.getData().isEmpty()
                                    ? reply.getErrorString() : bodyText(reply.getData());
        emit signalTransferError(NetworkError, QString::number(reply.getError()), message);
        return true;
    }
    if (isSuccess(reply) || reply.getHTTPStatusCode() == alsoAccepted)
        return false;
    emit signalTransferError(statusError, QString::number(reply.getHTTPStatusCode()),
                             bodyText(reply.getData()));
    return true;
}

bool ZnTransferRequestManager::isSuccess(const ZnNetworkReply& reply) const
{
    if (reply.getError() != 0)
        return false;
    const QString& scheme = run->task.scheme;
    if (scheme != QLatin1String("https") && scheme != QLatin1String("http"))
        return true;
    const int status = reply.getHTTPStatusCode();
    return status == 200 || status == 201 || status == partialContent;
}

// A reply that passed validation but cannot be acted on: the service's status as the code,
// what is wrong with the reply as the message.
void ZnTransferRequestManager::reportUnusableReply(ZnTransferTaskError error,
                                                   const ZnNetworkReply& reply, const QString& why)
{
    emit signalTransferError(error, QString::number(reply.getHTTPStatusCode()), why);
}

void ZnTransferRequestManager::send(Channel channel, const ZnApiCall& call)
{
    send(channel, call.toRequest(run->task));
}

void ZnTransferRequestManager::send(Channel channel, const ZnNetworkRequest& request)
{
    const ZnNetworkSerial serial = channels.at(channel)->request(request);
    run->pendingRequests.append(PendingRequest{serial, channel});
}

void ZnTransferRequestManager::onTransferError(ZnTransferTaskError error, QString errorcode,
                                               QString errormsg)
{
    if (run)
        endRun(End::Failed, error, errorcode, errormsg);
}

// Upload sequence -----------------------------------------------------------------------

void ZnTransferRequestManager::doStartUpload()
{
    if (run->stopped)
        return;
    if (run->startUploadQueue.isEmpty()) {
        emit signalTransferStep(StartUploadDone);
        if (!run->dataBlockQueue.isEmpty())
            run->currentFile = run->dataBlockQueue.first();
        doUploadDataBlock();
        return;
    }
    run->currentFile = run->startUploadQueue.takeFirst();
    if (!run->currentFile->inputDigest.isEmpty()) {
        sendStartUpload(run->currentFile->inputDigest);
        return;
    }
    run->digest.start(run->currentFile->inputFile->fileName());
    digestCurrentFile();
}

// A slice after another until this turn has had its share of the worker; the next turn
// comes after whatever waits meanwhile, a stop among them.
void ZnTransferRequestManager::digestCurrentFile()
{
    if (run->stopped)
        return;
    QElapsedTimer turn;
    turn.start();
    while (run->digest.addSlice()) {
        if (turn.elapsed() >= DIGEST_TURN_MS) {
            run->digestTurn.start();
            return;
        }
    }
    sendStartUpload(run->digest.hex());
}

void ZnTransferRequestManager::sendStartUpload(const QString& md5)
{
    send(StartUploadChannel,
         ZnUploadRequests::startUpload(QFileInfo(*run->currentFile->inputFile), md5));
}

void ZnTransferRequestManager::onStartUploadFinished(const ZnNetworkReply& reply)
{
    if (run && run->stopped) {
        cancelWhatTheReplyCreated(reply);
        return;
    }
    if (validateReply(reply, StartUploadError))
        return;
    FileRecord* record = run->currentFile;
    const ZnReplyReader answer(reply.getData());
    record->fileId = answer.string(QStringLiteral("fileid"));
    if (record->fileId.isEmpty()) {
        record->uploadId = answer.string(QStringLiteral("uploadid"));
        // Every later request of the upload would name an empty id.
        if (record->uploadId.isEmpty()) {
            reportUnusableReply(StartUploadError, reply,
                                QStringLiteral("the reply names neither \"fileid\" nor \"uploadid\""));
            return;
        }
        record->nextPart = answer.integer(QStringLiteral("nextpart"));
        record->nextSize = answer.integer(QStringLiteral("nextsize"));
        record->currentSize = 0;
        run->dataBlockQueue.append(record);
    } else {
        // The service already holds this content: all of it counts as uploaded.
        acknowledgeUpload(record, record->inputSize);
        releaseInput(record);
        run->commitQueue.append(record);
    }
    doStartUpload();
}

void ZnTransferRequestManager::doUploadDataBlock()
{
    if (run->stopped)
        return;
    if (run->dataBlockQueue.isEmpty()) {
        emit signalTransferStep(DataBlocksDone);
        doEndUpload();
        return;
    }
    FileRecord* record = run->currentFile = run->dataBlockQueue.first();
    const qint64 length = nextBlockLength(*record);
    if (length <= 0) {
        finishDataBlocks(record);
        doUploadDataBlock();
        return;
    }
    // The network client reads the block from the file as it sends it: never held here.
    const std::shared_ptr<const ZnBodySource> block =
        ZnBodySource::ofFile(*record->inputFile, record->currentSize, length);
    if (!block) {
        emit signalTransferError(UploadDataBlockError, QString(),
                                 QStringLiteral("the document could not be opened again for its next block"));
        return;
    }
    send(UploadDataBlockChannel,
         ZnUploadRequests::uploadDataBlock(record->uploadId, record->nextPart, block));
}

// The service alone decides where each block starts and how long it is. A position the
// file cannot take yields no block rather than bytes from somewhere else, and a block
// holds no more than the file still does.
qint64 ZnTransferRequestManager::nextBlockLength(const FileRecord& record)
{
    const QFile& input = *record.inputFile;
    const qint64 remaining = input.size() - record.currentSize;
    if (!input.isOpen() || record.nextSize <= 0 || record.currentSize < 0 || remaining <= 0)
        return 0;
    return qMin<qint64>(record.nextSize, remaining);
}

void ZnTransferRequestManager::finishDataBlocks(FileRecord* record)
{
    run->dataBlockQueue.removeOne(record);
    releaseInput(record);
    run->endUploadQueue.append(record);
    if (!run->dataBlockQueue.isEmpty())
        run->currentFile = run->dataBlockQueue.first();
}

// Every byte of the input is with the service and nothing of the task reads it again: its
// staged copy may go now, taking no room while the results come, and mostly before its
// bytes were ever written out to the disk.
void ZnTransferRequestManager::releaseInput(FileRecord* record)
{
    record->inputFile->close();
    emit signalInputReleased(record->inputFile->fileName());
}

void ZnTransferRequestManager::onUploadDataBlockFinished(const ZnNetworkReply& reply)
{
    if ((run && run->stopped) || validateReply(reply, UploadDataBlockError))
        return;
    FileRecord* record = run->currentFile;
    const ZnReplyReader answer(reply.getData());
    // Without its position the reply cannot say where the next block starts; read as 0 it
    // would close the upload after the first block.
    const std::optional<qint32> currentSize = answer.exactInteger(QStringLiteral("currentsize"));
    if (!currentSize) {
        reportUnusableReply(UploadDataBlockError, reply,
                            QStringLiteral("the reply has no numeric \"currentsize\""));
        return;
    }
    record->currentSize = *currentSize;
    if (!blockSequenceMoves(record)) {
        reportUnusableReply(UploadDataBlockError, reply,
                            QStringLiteral("\"currentsize\" has not grown for %1 replies")
                                .arg(STALLED_BLOCK_REPLIES));
        return;
    }
    record->nextSize = answer.integer(QStringLiteral("nextsize"));
    record->nextSleep = answer.integer(QStringLiteral("nextsleep"));
    record->nextPart = answer.integer(QStringLiteral("nextpart"));
    acknowledgeUpload(record, record->currentSize);
    emit signalUploadByte(run->uploadedBytes, run->inputBytesTotal);
    doUploadDataBlock();
}

void ZnTransferRequestManager::acknowledgeUpload(FileRecord* record, qint64 acknowledgedUpTo)
{
    // "currentsize" is a position, not an amount: count only its growth, once per byte.
    const qint64 acknowledged = qBound<qint64>(0, acknowledgedUpTo, record->inputSize);
    if (acknowledged <= record->acknowledgedBytes)
        return;
    run->uploadedBytes += acknowledged - record->acknowledgedBytes;
    record->acknowledgedBytes = acknowledged;
}

bool ZnTransferRequestManager::blockSequenceMoves(FileRecord* record)
{
    if (record->currentSize > record->furthestCurrentSize) {
        record->furthestCurrentSize = record->currentSize;
        record->repliesWithoutGrowth = 0;
        return true;
    }
    return ++record->repliesWithoutGrowth < STALLED_BLOCK_REPLIES;
}

void ZnTransferRequestManager::doEndUpload()
{
    if (run->stopped)
        return;
    if (run->endUploadQueue.isEmpty()) {
        emit signalTransferStep(EndUploadDone);
        doCommit();
        return;
    }
    run->currentFile = run->endUploadQueue.takeFirst();
    send(EndUploadChannel, ZnUploadRequests::endUpload(run->currentFile->uploadId));
}

void ZnTransferRequestManager::onEndUploadFinished(const ZnNetworkReply& reply)
{
    if ((run && run->stopped) || validateReply(reply, EndUploadError))
        return;
    FileRecord* record = run->currentFile;
    record->fileId = ZnReplyReader(reply.getData()).string(QStringLiteral("fileid"));
    if (record->fileId.isEmpty()) {
        reportUnusableReply(EndUploadError, reply, QStringLiteral("the reply has no \"fileid\""));
        return;
    }
    run->commitQueue.append(record);
    doEndUpload();
}

void ZnTransferRequestManager::doStartUploadCloud()
{
    if (run->stopped)
        return;
    if (run->cloudUploadQueue.isEmpty()) {
        doCommit();
        return;
    }
    run->currentFile = run->cloudUploadQueue.takeFirst();
    send(StartUploadCloudChannel, ZnUploadRequests::startUploadCloud(run->task));
}

void ZnTransferRequestManager::onStartUploadCloudFinished(const ZnNetworkReply& reply)
{
    if ((run && run->stopped) || validateReply(reply, StartUploadCloudError))
        return;
    FileRecord* record = run->currentFile;
    record->fileId = ZnReplyReader(reply.getData()).string(QStringLiteral("fileid"));
    if (record->fileId.isEmpty()) {
        reportUnusableReply(StartUploadCloudError, reply,
                            QStringLiteral("the reply has no \"fileid\""));
        return;
    }
    run->commitQueue.append(record);
    doStartUploadCloud();
}

// Runs only during a stop. Every upload that was opened and not closed is cancelled, those
// still taking blocks and those waiting to be closed, all at once.
void ZnTransferRequestManager::doCancelDataBlockUpload()
{
    for (const QList<FileRecord*>* openUploads : {&run->dataBlockQueue, &run->endUploadQueue}) {
        for (const FileRecord* record : *openUploads)
            sendCancel(CancelDataBlockUploadChannel,
                       ZnUploadRequests::cancelDataBlockUpload(record->uploadId));
    }
    run->dataBlockQueue.clear();
    run->endUploadQueue.clear();
}

void ZnTransferRequestManager::onCancelDataBlockUploadFinished(const ZnNetworkReply& reply)
{
    if (run && ZnTransferTaskRun::take(run->cancelRequests, reply.getSerial()).kind >= 0)
        finishCancelWhenAnswered();
}

// Job phase -----------------------------------------------------------------------------

void ZnTransferRequestManager::doCommit()
{
    if (run->stopped)
        return;
    if (run->commitQueue.isEmpty()) {
        // A task without documents has nothing to query: it is done.
        if (run->jobList.isEmpty()) {
            endRun(End::Finished);
            return;
        }
        run->currentFile = run->jobList.first();
        doQuery();
        return;
    }
    run->currentFile = run->commitQueue.takeFirst();
    const ZnTransferTask& task = run->task;
    if (!task.passwords.isEmpty() && task.passwords.size() != task.files.size()) {
        emit signalTransferError(PasswordCountError, QString(), QString());
        return;
    }
    send(CommitChannel, ZnJobRequests::commit(task, run->currentFile->index, run->currentFile->fileId));
}

void ZnTransferRequestManager::onCommitFinished(const ZnNetworkReply& reply)
{
    if (run && run->stopped) {
        cancelWhatTheReplyCreated(reply);
        return;
    }
    if (validateReply(reply, CommitError))
        return;
    FileRecord* record = run->currentFile;
    record->jobId = ZnReplyReader(reply.getData()).string(QStringLiteral("jobid"));
    // Queries under an empty id would poll for ever.
    if (record->jobId.isEmpty()) {
        reportUnusableReply(CommitError, reply, QStringLiteral("the reply has no \"jobid\""));
        return;
    }
    run->jobList.append(record);
    doCommit();
}

void ZnTransferRequestManager::doQuery()
{
    if (run->stopped)
        return;
    send(QueryChannel, ZnJobRequests::query(run->currentFile->jobId));
}

void ZnTransferRequestManager::onQueryFinished(const ZnNetworkReply& reply)
{
    if ((run && run->stopped) || validateReply(reply, QueryError))
        return;
    const ZnReplyReader answer(reply.getData());
    const qint32 progress = answer.integer(QStringLiteral("progress"));
    if (progress < 100) {
        queryNextRunningJob(progress);
        return;
    }

    run->jobList.removeOne(run->currentFile);
    const bool download = run->task.storageType == downloadStorageType;
    if (download && !takeResults(reply, answer.object(QStringLiteral("result"))))
        return;
    if (!run->jobList.isEmpty()) {
        run->currentFile = run->jobList.first();
        doQuery();
    } else if (download) {
        emit signalTransferStep(DownloadStarted);
        doDownload();
    } else {
        endRun(End::Finished);
    }
}

void ZnTransferRequestManager::queryNextRunningJob(qint32 progress)
{
    const int position = run->jobList.indexOf(run->currentFile);
    if (position < 0)
        return;
    if (position + 1 < run->jobList.size()) {
        run->currentFile = run->jobList.at(position + 1);
        doQuery();
        return;
    }
    // The pass is over: report the last job's progress and give the service time, a
    // little more after each pass. The worker waits on a timer, so a stop gets in at once.
    emit signalQueryTransferProgress(progress);
    run->currentFile = run->jobList.first();
    run->queryPause.start(run->nextQueryPause);
    run->nextQueryPause = qMin(2 * run->nextQueryPause, queryPollPause);
}

bool ZnTransferRequestManager::takeResults(const ZnNetworkReply& reply, const QJsonObject& result)
{
    if (result.isEmpty()) {
        emit signalTransferError(JobFailedError, QString(), QString());
        return false;
    }
    const ZnReplyReader outcome(result);
    if (outcome.integer(QStringLiteral("result_code"), -1) != 0) {
        emit signalTransferError(JobFailedError, outcome.string(QStringLiteral("err_code")),
                                 outcome.string(QStringLiteral("msg")));
        return false;
    }
    // A job that claims success but names no result would leave an empty output file
    // that looks like a converted document.
    const QJsonArray resultFiles = outcome.array(QStringLiteral("result_files"));
    if (resultFiles.isEmpty()) {
        emit signalTransferError(JobFailedError, QString(), QString());
        return false;
    }

    if (!recordResultFiles(reply, resultFiles))
        return false;
    FileRecord* record = run->currentFile;
    record->partFile = std::make_unique<ZnOutputPartFile>(record->outputPath);
    if (!record->partFile->create()) {
        emit signalTransferError(OutputFileError, QString(), QString());
        return false;
    }
    run->downloadQueue.append(record);
    return true;
}

bool ZnTransferRequestManager::recordResultFiles(const ZnNetworkReply& reply,
                                                 const QJsonArray& resultFiles)
{
    QVector<ZnResultFile>& recorded = run->currentFile->resultFiles;
    recorded.clear();
    for (const QJsonValue& element : resultFiles) {
        const ZnReplyReader description(element.toObject());
        const std::optional<qint64> size = description.byteCount(QStringLiteral("size"));
        if (!size) {
            reportUnusableReply(DownloadError, reply,
                                QStringLiteral("\"size\" of a result file is no byte count"));
            return false;
        }
        recorded.append(ZnResultFile{description.string(QStringLiteral("fileid")), *size, 0});
    }
    // Only the first result of a job is fetched, so only its bytes count towards the total.
    const qint64 fetched = recorded.first().size;
    if (fetched > std::numeric_limits<qint64>::max() - run->resultBytesTotal) {
        reportUnusableReply(DownloadError, reply,
                            QStringLiteral("the sizes of the result files add up past any byte count"));
        return false;
    }
    run->resultBytesTotal += fetched;
    return true;
}

// The range's bytes go into the part file at their place as they arrive, on the network
// thread; the reply brings only their count, and the checks of the range decide whether
// the part file becomes the output.
void ZnTransferRequestManager::doDownload()
{
    if (run->stopped)
        return;
    ZnResultFile& result = run->currentFile->resultFiles.first();
    run->rangeInFlight = ZnDownloadRange::next(result.requested, result.size, RESULT_CHUNK_SIZE);
    result.requested = run->rangeInFlight.end();
    ZnNetworkRequest request = ZnJobRequests::download(run->currentFile->jobId, result.fileId,
                                                       run->rangeInFlight)
                                   .toRequest(run->task);
    std::shared_ptr<const ZnBodySink> sink = run->currentFile->partFile->sinkAt(run->rangeInFlight.first);
    if (!sink) {
        emit signalTransferError(OutputFileError, QString(), QString());
        return;
    }
    request.setBodySink(std::move(sink));
    send(DownloadChannel, request);
}

void ZnTransferRequestManager::onDownloadFinished(const ZnNetworkReply& reply)
{
    if (run && run->stopped)
        return;
    const bool emptyResult = answersAnEmptyResult(reply);
    if (validateReply(reply, DownloadError, emptyResult ? rangeNotSatisfiable : 0)
        || (!emptyResult && !writeRange(reply)))
        return;
    const ZnResultFile& result = run->currentFile->resultFiles.first();
    if (result.requested < result.size) {
        doDownload();
        return;
    }
    finishCurrentDownload();
}

// What a server answers for a range of a file that has no bytes: nothing to write, and the
// result is complete.
bool ZnTransferRequestManager::answersAnEmptyResult(const ZnNetworkReply& reply) const
{
    if (!run || reply.getHTTPStatusCode() != rangeNotSatisfiable || !run->currentFile
        || run->currentFile->resultFiles.isEmpty())
        return false;
    return run->currentFile->resultFiles.first().size == 0
           && ZnContentRange::namesAnEmptyFile(reply.getHeader("Content-Range"));
}

bool ZnTransferRequestManager::writeRange(const ZnNetworkReply& reply)
{
    ZnOutputPartFile* part = run->currentFile->partFile.get();
    if (!part || !part->isOpen()) {
        emit signalTransferError(OutputFileError, QString(), QString());
        return false;
    }
    if (!replyHoldsTheRange(reply))
        return false;
    const qint64 received = bodyLengthOf(reply);
    part->countSunkBytes(received);
    run->downloadedBytes = qMin(run->downloadedBytes + received, run->resultBytesTotal);
    emit signalDownloadByte(run->downloadedBytes, run->resultBytesTotal);
    return true;
}

// A body of another length than the range asked for (a server that ignores the range, a
// cut-off reply), a partial reply that names other bytes, a whole file given for a part of
// it, or bytes in a coding would put what is not the document into the output.
bool ZnTransferRequestManager::replyHoldsTheRange(const ZnNetworkReply& reply)
{
    const QByteArray coding = reply.getHeader("Content-Encoding");
    if (!isIdentityCoding(coding)) {
        reportUnusableReply(DownloadError, reply,
                            QStringLiteral("the range comes in the coding \"%1\"")
                                .arg(QString::fromLatin1(coding.left(64))));
        return false;
    }
    const ZnDownloadRange& asked = run->rangeInFlight;
    const qint64 bodyLength = bodyLengthOf(reply);
    if (asked.sizeKnown && bodyLength != asked.length()) {
        reportUnusableReply(DownloadError, reply, QString());
        return false;
    }
    const qint64 fileSize = run->currentFile->resultFiles.first().size;
    if (reply.getHTTPStatusCode() != partialContent) {
        if (asked.sizeKnown && (asked.first != 0 || bodyLength != fileSize)) {
            reportUnusableReply(DownloadError, reply,
                                QStringLiteral("a whole file answers a range of part of it"));
            return false;
        }
        return true;
    }
    if (!ZnContentRange::parse(reply.getHeader("Content-Range")).describes(asked, fileSize, bodyLength)) {
        reportUnusableReply(DownloadError, reply,
                            QStringLiteral("\"Content-Range\" does not name the range asked for"));
        return false;
    }
    return true;
}

void ZnTransferRequestManager::finishCurrentDownload()
{
    run->downloadQueue.removeOne(run->currentFile);
    if (!run->downloadQueue.isEmpty()) {
        run->currentFile = run->downloadQueue.first();
        doDownload();
        return;
    }
    // Every result is in: only now do the outputs change.
    if (!run->commitOutputs()) {
        emit signalTransferError(OutputFileError, QString(), QString());
        return;
    }
    endRun(End::Finished);
}

// Runs only during a stop: every unfinished job is cancelled, all at once.
void ZnTransferRequestManager::doCancelJob()
{
    for (const FileRecord* record : qAsConst(run->jobList))
        sendCancel(CancelJobChannel, ZnJobRequests::cancelJob(record->jobId));
    run->jobList.clear();
}

void ZnTransferRequestManager::onCancelJobFinished(const ZnNetworkReply& reply)
{
    if (run && ZnTransferTaskRun::take(run->cancelRequests, reply.getSerial()).kind >= 0)
        finishCancelWhenAnswered();
}

// Stop ----------------------------------------------------------------------------------

void ZnTransferRequestManager::sendCancel(Channel channel, const ZnApiCall& call)
{
    const ZnNetworkSerial serial = channels.at(channel)->request(call.toRequest(run->task));
    run->cancelRequests.append(PendingRequest{serial, channel});
}

// The reply of a start-upload or a commit let finish after the stop: the upload it opened,
// or the job it created, is cancelled with the rest.
void ZnTransferRequestManager::cancelWhatTheReplyCreated(const ZnNetworkReply& reply)
{
    const PendingRequest finishing = ZnTransferTaskRun::take(run->finishingRequests, reply.getSerial());
    if (finishing.kind < 0)
        return;
    if (isSuccess(reply)) {
        const ZnReplyReader answer(reply.getData());
        const QString uploadId = answer.string(QStringLiteral("uploadid"));
        const QString jobId = answer.string(QStringLiteral("jobid"));
        if (finishing.kind == StartUploadChannel && answer.string(QStringLiteral("fileid")).isEmpty()
            && !uploadId.isEmpty())
            sendCancel(CancelDataBlockUploadChannel, ZnUploadRequests::cancelDataBlockUpload(uploadId));
        else if (finishing.kind == CommitChannel && !jobId.isEmpty())
            sendCancel(CancelJobChannel, ZnJobRequests::cancelJob(jobId));
    }
    finishCancelWhenAnswered();
}

void ZnTransferRequestManager::finishCancelWhenAnswered()
{
    if (run->cancelRequests.isEmpty() && run->finishingRequests.isEmpty())
        endRun(End::Cancelled);
}

// The budget of the stop is spent: whatever has not been answered is given up.
void ZnTransferRequestManager::spendCancelBudget()
{
    for (const QList<PendingRequest>* requests : {&run->cancelRequests, &run->finishingRequests}) {
        for (const PendingRequest& request : *requests)
            channels.at(request.kind)->abort(request.serial);
    }
    run->cancelRequests.clear();
    run->finishingRequests.clear();
    endRun(End::Cancelled);
}
