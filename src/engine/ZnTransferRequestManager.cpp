#include "engine/ZnTransferRequestManager.h"

#include "engine/ZnReplyReader.h"
#include "engine/job/ZnContentRange.h"
#include "engine/job/ZnJobRequests.h"
#include "netclient/ZnNetworkManager.h"
#include "protocol/ZnUploadRequests.h"

#include <QFileInfo>
#include <QThread>

#include <limits>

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
} // namespace

ZnTransferRequestManager::ZnTransferRequestManager(QObject* parent)
    : ZnTransferRequestManager([] { return new ZnNetworkManager; }, parent)
{
}

ZnTransferRequestManager::ZnTransferRequestManager(const ChannelFactory& makeChannel,
                                                   QObject* parent)
    : QObject(parent)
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
    queryPollPause = milliseconds;
}

// Task start and stop -------------------------------------------------------------------

void ZnTransferRequestManager::onStart(ZnTransferTask newTask)
{
    ownTask = newTask;
    task = &ownTask;
    stopped = false;
    startUploadQueue.clear();
    dataBlockQueue.clear();
    endUploadQueue.clear();
    commitQueue.clear();
    jobList.clear();
    downloadQueue.clear();
    fileRecords.clear();

    if (task->cloudUpload) {
        fileRecords = std::vector<FileRecord>(1);
        cloudUploadQueue.append(&fileRecords.front());
        emit signalTransferStep(CloudUploadStarted);
        doStartUploadCloud();
        return;
    }

    uploadedBytes = 0;
    inputBytesTotal = 0;
    downloadedBytes = 0;
    resultBytesTotal = 0;
    fileRecords = std::vector<FileRecord>(static_cast<size_t>(task->files.size()));
    for (int i = 0; i < task->files.size(); ++i) {
        FileRecord& record = fileRecords[static_cast<size_t>(i)];
        record.index = i;
        record.inputFile = std::make_unique<QFile>(task->files.at(i).first);
        record.inputFile->open(QIODevice::ReadOnly);
        record.inputSize = record.inputFile->size();
        record.outputFile = std::make_unique<QFile>(task->files.at(i).second);
        startUploadQueue.append(&record);
        inputBytesTotal += record.inputSize;
    }
    emit signalTransferStep(UploadStarted);
    doStartUpload();
}

void ZnTransferRequestManager::onStop()
{
    stopped = true;
    abortPendingRequests();
    doCancelDataBlockUpload();
}

void ZnTransferRequestManager::abortPendingRequests()
{
    for (const PendingRequest& pending : qAsConst(pendingRequests)) {
        channels.at(pending.kind)->abort(pending.serial);
        // Whether the service closed the upload before the abort is unknown: it is
        // cancelled with the others that are still open.
        if (pending.kind == EndUploadChannel)
            endUploadQueue.prepend(currentFile);
    }
    pendingRequests.clear();
}

// Validation, sending and errors --------------------------------------------------------

bool ZnTransferRequestManager::validateReply(const ZnNetworkReply& reply,
                                             ZnTransferTaskError statusError)
{
    const auto pending = std::find_if(pendingRequests.begin(), pendingRequests.end(),
                                      [&](const PendingRequest& request) {
                                          return request.serial == reply.getSerial();
                                      });
    if (pending == pendingRequests.end())
        return true;
    pendingRequests.erase(pending);

    if (reply.getError() != 0) {
        // What a range brought before it broke off is part of the document, never a
        // message; the transport's words say what happened.
        const QString message = statusError == DownloadError || reply.getData().isEmpty()
                                    ? reply.getErrorString() : bodyText(reply.getData());
        emit signalTransferError(NetworkError, QString::number(reply.getError()), message);
        return true;
    }
    if (task->scheme != QLatin1String("https") && task->scheme != QLatin1String("http"))
        return false;
    const int status = reply.getHTTPStatusCode();
    if (status == 200 || status == 201 || status == 206)
        return false;
    emit signalTransferError(statusError, QString::number(status), bodyText(reply.getData()));
    return true;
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
    const ZnNetworkSerial serial = channels.at(channel)->request(call.toRequest(*task));
    if (channel != CancelDataBlockUploadChannel && channel != CancelJobChannel)
        pendingRequests.append(PendingRequest{serial, channel});
}

void ZnTransferRequestManager::onTransferError(ZnTransferTaskError error, QString errorcode,
                                               QString errormsg)
{
    closeAllFiles();
    emit signalError(error, errorcode, errormsg);
}

void ZnTransferRequestManager::closeAllFiles()
{
    for (FileRecord& record : fileRecords) {
        if (record.inputFile)
            record.inputFile->close();
        if (record.outputFile)
            record.outputFile->close();
    }
}

// Upload sequence -----------------------------------------------------------------------

void ZnTransferRequestManager::doStartUpload()
{
    if (stopped)
        return;
    if (startUploadQueue.isEmpty()) {
        emit signalTransferStep(StartUploadDone);
        if (!dataBlockQueue.isEmpty())
            currentFile = dataBlockQueue.first();
        doUploadDataBlock();
        return;
    }
    currentFile = startUploadQueue.takeFirst();
    send(StartUploadChannel, ZnUploadRequests::startUpload(QFileInfo(*currentFile->inputFile)));
}

void ZnTransferRequestManager::onStartUploadFinished(const ZnNetworkReply& reply)
{
    if (stopped || validateReply(reply, StartUploadError))
        return;
    const ZnReplyReader answer(reply.getData());
    currentFile->fileId = answer.string(QStringLiteral("fileid"));
    if (currentFile->fileId.isEmpty()) {
        currentFile->uploadId = answer.string(QStringLiteral("uploadid"));
        // Every later request of the upload would name an empty id.
        if (currentFile->uploadId.isEmpty()) {
            reportUnusableReply(StartUploadError, reply,
                                QStringLiteral("the reply names neither \"fileid\" nor \"uploadid\""));
            return;
        }
        currentFile->nextPart = answer.integer(QStringLiteral("nextpart"));
        currentFile->nextSize = answer.integer(QStringLiteral("nextsize"));
        currentFile->currentSize = 0;
        dataBlockQueue.append(currentFile);
    } else {
        // The service already holds this content: all of it counts as uploaded.
        acknowledgeUpload(currentFile, currentFile->inputSize);
        commitQueue.append(currentFile);
    }
    doStartUpload();
}

void ZnTransferRequestManager::doUploadDataBlock()
{
    if (stopped)
        return;
    if (dataBlockQueue.isEmpty()) {
        emit signalTransferStep(DataBlocksDone);
        doEndUpload();
        return;
    }
    currentFile = dataBlockQueue.first();
    const QByteArray block = readNextBlock(*currentFile);
    if (block.isEmpty()) {
        finishDataBlocks(currentFile);
        doUploadDataBlock();
        return;
    }
    send(UploadDataBlockChannel,
         ZnUploadRequests::uploadDataBlock(currentFile->uploadId, currentFile->nextPart, block));
}

QByteArray ZnTransferRequestManager::readNextBlock(FileRecord& record)
{
    // The service alone decides where each block starts and how long it is. A position
    // the file cannot take yields no data rather than bytes from somewhere else.
    // The read asks for no more than the file still holds: the service's length alone
    // could make it reserve gigabytes.
    QFile& input = *record.inputFile;
    if (!input.isOpen() || record.nextSize <= 0 || !input.seek(record.currentSize))
        return QByteArray();
    return input.read(qMin<qint64>(record.nextSize, input.size() - record.currentSize));
}

void ZnTransferRequestManager::finishDataBlocks(FileRecord* record)
{
    dataBlockQueue.removeOne(record);
    record->inputFile->close();
    endUploadQueue.append(record);
    if (!dataBlockQueue.isEmpty())
        currentFile = dataBlockQueue.first();
}

void ZnTransferRequestManager::onUploadDataBlockFinished(const ZnNetworkReply& reply)
{
    if (stopped || validateReply(reply, UploadDataBlockError))
        return;
    const ZnReplyReader answer(reply.getData());
    // Without its position the reply cannot say where the next block starts; read as 0 it
    // would close the upload after the first block.
    const std::optional<qint32> currentSize = answer.exactInteger(QStringLiteral("currentsize"));
    if (!currentSize) {
        reportUnusableReply(UploadDataBlockError, reply,
                            QStringLiteral("the reply has no numeric \"currentsize\""));
        return;
    }
    currentFile->currentSize = *currentSize;
    if (!blockSequenceMoves(currentFile)) {
        reportUnusableReply(UploadDataBlockError, reply,
                            QStringLiteral("\"currentsize\" has not grown for %1 replies")
                                .arg(STALLED_BLOCK_REPLIES));
        return;
    }
    currentFile->nextSize = answer.integer(QStringLiteral("nextsize"));
    currentFile->nextSleep = answer.integer(QStringLiteral("nextsleep"));
    currentFile->nextPart = answer.integer(QStringLiteral("nextpart"));
    acknowledgeUpload(currentFile, currentFile->currentSize);
    emit signalUploadByte(uploadedBytes, inputBytesTotal);
    doUploadDataBlock();
}

void ZnTransferRequestManager::acknowledgeUpload(FileRecord* record, qint64 acknowledgedUpTo)
{
    // "currentsize" is a position, not an amount: count only its growth, once per byte.
    const qint64 acknowledged = qBound<qint64>(0, acknowledgedUpTo, record->inputSize);
    if (acknowledged <= record->acknowledgedBytes)
        return;
    uploadedBytes += acknowledged - record->acknowledgedBytes;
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
    if (stopped)
        return;
    if (endUploadQueue.isEmpty()) {
        emit signalTransferStep(EndUploadDone);
        doCommit();
        return;
    }
    currentFile = endUploadQueue.takeFirst();
    send(EndUploadChannel, ZnUploadRequests::endUpload(currentFile->uploadId));
}

void ZnTransferRequestManager::onEndUploadFinished(const ZnNetworkReply& reply)
{
    if (stopped || validateReply(reply, EndUploadError))
        return;
    currentFile->fileId = ZnReplyReader(reply.getData()).string(QStringLiteral("fileid"));
    if (currentFile->fileId.isEmpty()) {
        reportUnusableReply(EndUploadError, reply, QStringLiteral("the reply has no \"fileid\""));
        return;
    }
    commitQueue.append(currentFile);
    doEndUpload();
}

void ZnTransferRequestManager::doStartUploadCloud()
{
    if (stopped)
        return;
    if (cloudUploadQueue.isEmpty()) {
        doCommit();
        return;
    }
    currentFile = cloudUploadQueue.takeFirst();
    send(StartUploadCloudChannel, ZnUploadRequests::startUploadCloud(*task));
}

void ZnTransferRequestManager::onStartUploadCloudFinished(const ZnNetworkReply& reply)
{
    if (stopped || validateReply(reply, StartUploadCloudError))
        return;
    currentFile->fileId = ZnReplyReader(reply.getData()).string(QStringLiteral("fileid"));
    if (currentFile->fileId.isEmpty()) {
        reportUnusableReply(StartUploadCloudError, reply,
                            QStringLiteral("the reply has no \"fileid\""));
        return;
    }
    commitQueue.append(currentFile);
    doStartUploadCloud();
}

// Runs only during a stop, so it does not look at the stop flag. Every upload that was
// opened and not closed is cancelled: those still taking blocks, then those waiting to be
// closed.
void ZnTransferRequestManager::doCancelDataBlockUpload()
{
    QList<FileRecord*>& openUploads = dataBlockQueue.isEmpty() ? endUploadQueue : dataBlockQueue;
    if (openUploads.isEmpty()) {
        doCancelJob();
        return;
    }
    currentFile = openUploads.takeFirst();
    send(CancelDataBlockUploadChannel, ZnUploadRequests::cancelDataBlockUpload(currentFile->uploadId));
}

void ZnTransferRequestManager::onCancelDataBlockUploadFinished(const ZnNetworkReply&)
{
    doCancelDataBlockUpload();
}

// Job phase -----------------------------------------------------------------------------

void ZnTransferRequestManager::doCommit()
{
    if (stopped)
        return;
    if (commitQueue.isEmpty()) {
        // A task without documents has nothing to query: it is done.
        if (jobList.isEmpty()) {
            emit signalTransferStep(TransferFinished);
            return;
        }
        currentFile = jobList.first();
        doQuery();
        return;
    }
    currentFile = commitQueue.takeFirst();
    if (!task->passwords.isEmpty() && task->passwords.size() != task->files.size()) {
        emit signalTransferError(PasswordCountError, QString(), QString());
        return;
    }
    send(CommitChannel, ZnJobRequests::commit(*task, *currentFile));
}

void ZnTransferRequestManager::onCommitFinished(const ZnNetworkReply& reply)
{
    if (stopped || validateReply(reply, CommitError))
        return;
    currentFile->jobId = ZnReplyReader(reply.getData()).string(QStringLiteral("jobid"));
    // Queries under an empty id would poll for ever.
    if (currentFile->jobId.isEmpty()) {
        reportUnusableReply(CommitError, reply, QStringLiteral("the reply has no \"jobid\""));
        return;
    }
    jobList.append(currentFile);
    doCommit();
}

void ZnTransferRequestManager::doQuery()
{
    if (stopped)
        return;
    send(QueryChannel, ZnJobRequests::query(currentFile->jobId));
}

void ZnTransferRequestManager::onQueryFinished(const ZnNetworkReply& reply)
{
    if (stopped || validateReply(reply, QueryError))
        return;
    const ZnReplyReader answer(reply.getData());
    const qint32 progress = answer.integer(QStringLiteral("progress"));
    if (progress < 100) {
        queryNextRunningJob(progress);
        return;
    }

    jobList.removeOne(currentFile);
    const bool download = task->storageType == downloadStorageType;
    if (download && !takeResults(reply, answer.object(QStringLiteral("result"))))
        return;
    if (!jobList.isEmpty()) {
        currentFile = jobList.first();
        doQuery();
    } else if (download) {
        emit signalTransferStep(DownloadStarted);
        doDownload();
    } else {
        emit signalTransferStep(TransferFinished);
    }
}

void ZnTransferRequestManager::queryNextRunningJob(qint32 progress)
{
    const int position = jobList.indexOf(currentFile);
    if (position < 0)
        return;
    if (position + 1 < jobList.size()) {
        currentFile = jobList.at(position + 1);
        doQuery();
        return;
    }
    // The pass is over: report the last job's progress and give the service time.
    emit signalQueryTransferProgress(progress);
    currentFile = jobList.first();
    QThread::msleep(static_cast<unsigned long>(queryPollPause));
    doQuery();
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
    QFile* output = currentFile->outputFile.get();
    if (!output || !output->open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        emit signalTransferError(OutputFileError, QString(), QString());
        return false;
    }
    downloadQueue.append(currentFile);
    return true;
}

bool ZnTransferRequestManager::recordResultFiles(const ZnNetworkReply& reply,
                                                 const QJsonArray& resultFiles)
{
    currentFile->resultFiles.clear();
    for (const QJsonValue& element : resultFiles) {
        const QJsonObject description = element.toObject();
        const std::optional<qint64> size = ZnReplyReader(description).byteCount(QStringLiteral("size"));
        if (!size) {
            reportUnusableReply(DownloadError, reply,
                                QStringLiteral("\"size\" of a result file is no byte count"));
            return false;
        }
        // The task's total is a byte count too.
        if (*size > std::numeric_limits<qint64>::max() - resultBytesTotal) {
            reportUnusableReply(DownloadError, reply,
                                QStringLiteral("the sizes of the result files add up past any byte count"));
            return false;
        }
        resultBytesTotal += *size;
        QVariantMap recorded = description.toVariantMap();
        recorded.insert(QStringLiteral("size"), *size);
        // Which bytes have been asked for is the engine's count, never the service's.
        recorded.insert(QStringLiteral("cursize"), qint64(0));
        currentFile->resultFiles.append(recorded);
    }
    return true;
}

void ZnTransferRequestManager::doDownload()
{
    if (stopped)
        return;
    QVariantMap& description = currentFile->resultFiles.first();
    rangeInFlight = ZnDownloadRange::next(description.value(QStringLiteral("cursize")).toLongLong(),
                                          description.value(QStringLiteral("size")).toLongLong(),
                                          RESULT_CHUNK_SIZE);
    description.insert(QStringLiteral("cursize"), rangeInFlight.end());
    send(DownloadChannel,
         ZnJobRequests::download(currentFile->jobId,
                                 description.value(QStringLiteral("fileid")).toString(), rangeInFlight));
}

void ZnTransferRequestManager::onDownloadFinished(const ZnNetworkReply& reply)
{
    if (stopped || validateReply(reply, DownloadError) || !writeRange(reply))
        return;
    const QVariantMap& description = currentFile->resultFiles.first();
    if (description.value(QStringLiteral("cursize")).toLongLong()
        < description.value(QStringLiteral("size")).toLongLong()) {
        doDownload();
        return;
    }
    finishCurrentDownload();
}

bool ZnTransferRequestManager::writeRange(const ZnNetworkReply& reply)
{
    QFile* output = currentFile->outputFile.get();
    if (!output || !output->isOpen()) {
        emit signalTransferError(OutputFileError, QString(), QString());
        return false;
    }
    if (!replyHoldsTheRange(reply))
        return false;
    const QByteArray body = reply.getData();
    if (output->write(body) != body.size() || !output->flush()) {
        emit signalTransferError(OutputFileError, QString(), QString());
        return false;
    }
    downloadedBytes = qMin(downloadedBytes + body.size(), resultBytesTotal);
    emit signalDownloadByte(downloadedBytes, resultBytesTotal);
    return true;
}

// A body of another length than the range asked for (a server that ignores the range, a
// cut-off reply), or a partial reply that names other bytes, would put bytes at the wrong
// place in the document.
bool ZnTransferRequestManager::replyHoldsTheRange(const ZnNetworkReply& reply)
{
    const qint64 bodyLength = reply.getData().size();
    if (rangeInFlight.sizeKnown && bodyLength != rangeInFlight.length()) {
        reportUnusableReply(DownloadError, reply, QString());
        return false;
    }
    constexpr int partialContent = 206;
    if (reply.getHTTPStatusCode() != partialContent)
        return true;
    const qint64 fileSize =
        currentFile->resultFiles.first().value(QStringLiteral("size")).toLongLong();
    if (!ZnContentRange::parse(reply.getHeader("Content-Range"))
             .describes(rangeInFlight, fileSize, bodyLength)) {
        reportUnusableReply(DownloadError, reply,
                            QStringLiteral("\"Content-Range\" does not name the range asked for"));
        return false;
    }
    return true;
}

void ZnTransferRequestManager::finishCurrentDownload()
{
    currentFile->outputFile->close();
    downloadQueue.removeOne(currentFile);
    if (downloadQueue.isEmpty()) {
        emit signalTransferStep(TransferFinished);
        return;
    }
    currentFile = downloadQueue.first();
    doDownload();
}

// Runs only during a stop, so it does not look at the stop flag.
void ZnTransferRequestManager::doCancelJob()
{
    if (jobList.isEmpty()) {
        emit signalTransferCancelFinished();
        return;
    }
    currentFile = jobList.takeFirst();
    send(CancelJobChannel, ZnJobRequests::cancelJob(currentFile->jobId));
}

void ZnTransferRequestManager::onCancelJobFinished(const ZnNetworkReply&)
{
    doCancelJob();
}
