/*
 * Builds the API calls for a job: commit a file, query the job, download a range of its result and
 * cancel it. Each method only describes its call; the URL, common headers and signature are added
 * when the call becomes a request. The commit carries a JSON body built from the task, and the
 * download replaces the default reply limit with one fitted to its range.
 */
#include "protocol/ZnJobRequests.h"

#include "engine/job/ZnDownloadRange.h"

#include <zntransfer/ZnTransferTask.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

ZnApiCall ZnJobRequests::commit(const ZnTransferTask& task, qint32 index, const QString& fileId)
{
    // The suffix becomes one escaped segment, so "a/b" gives "/api/v5/commit/a%2Fb".
    ZnApiCall call(QStringLiteral("doCommit"), ZnNetworkRequest::Post,
                   QStringLiteral("/api/v5/commit"), {task.commitSuffix});
    call.setBody(QStringLiteral("application/json"), commitBody(task, index, fileId));
    return call;
}

ZnApiCall ZnJobRequests::query(const QString& jobId)
{
    return ZnApiCall(QStringLiteral("doQuery"), ZnNetworkRequest::Get,
                     QStringLiteral("/api/v5/query"), {jobId});
}

ZnApiCall ZnJobRequests::download(const QString& jobId, const QString& resultFileId,
                                  const ZnDownloadRange& range)
{
    ZnApiCall call(QStringLiteral("doDownload"), ZnNetworkRequest::Get,
                   QStringLiteral("/api/v5/download"), {jobId, resultFileId});
    // Both ends are inclusive in HTTP: first 0 and last 1023 ask for 1024 bytes.
    call.headers.insert(QStringLiteral("Range"),
                        QStringLiteral("bytes=%1-%2").arg(range.first).arg(range.last));
    // Without this the JSON limit of 4 MiB would apply and end a larger range as a transport
    // error.
    call.replyLimit = rangeReplyLimit(range);
    return call;
}

qint64 ZnJobRequests::rangeReplyLimit(const ZnDownloadRange& range)
{
    // A range of unknown length is held to the network client's own cap.
    if (!range.sizeKnown)
        return 0;
    // A very short range still gets the allowance, so an error answer longer than the range can be
    // received whole.
    return qMax(range.length(), ERROR_PAGE_ALLOWANCE);
}

ZnApiCall ZnJobRequests::cancelJob(const QString& jobId)
{
    return ZnApiCall(QStringLiteral("doCancelJob"), ZnNetworkRequest::Delete,
                     QStringLiteral("/api/v5/cancel"), {jobId});
}

QByteArray ZnJobRequests::commitBody(const ZnTransferTask& task, qint32 index, const QString& fileId)
{
    QJsonObject fileInfo{{QStringLiteral("fileid"), fileId}};
    // A cloud source has no entry in the task's lists, so it has no passwords to send.
    if (!task.passwords.isEmpty() && index >= 0 && index < task.passwords.size()) {
        // Both members are sent once the index has an entry, even if a password is empty; an index
        // outside the list sends neither.
        const QPair<QString, QString>& passwords = task.passwords.at(index);
        fileInfo.insert(QStringLiteral("open_password"), passwords.first);
        fileInfo.insert(QStringLiteral("edit_password"), passwords.second);
    }

    QJsonObject input{
        {QStringLiteral("eg_type"), task.egType},
        {QStringLiteral("files_info"), QJsonArray{fileInfo}},
    };
    if (!task.dcParams.isEmpty())
        input.insert(QStringLiteral("dc_params"), task.dcParams);

    const QJsonObject storageInfo{
        {QStringLiteral("storage_type"), task.storageType},
        {QStringLiteral("params"), task.storageParams},
    };
    QJsonObject output{
        {QStringLiteral("to_format"), task.toFormat},
        {QStringLiteral("storage_info"), storageInfo},
    };
    // Goes with the commit type chosen below: mode 0 is sent as "preview" and names its preview
    // format, while any other mode is sent as "dc" without one.
    if (task.dcMode == 0)
        output.insert(QStringLiteral("preview_format"), task.previewFormat);

    const QJsonObject root{
        {QStringLiteral("commit_type"),
         task.dcMode != 0 ? QStringLiteral("dc") : QStringLiteral("preview")},
        {QStringLiteral("input"), input},
        {QStringLiteral("output"), output},
    };
    return QJsonDocument(root).toJson(QJsonDocument::Indented);
}
