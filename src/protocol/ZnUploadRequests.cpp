/*
 * Composes the requests of an upload as ZnApiCall values and sends nothing itself. A local
 * document is announced by its digest, size and name, then sent in blocks and closed or cancelled
 * under its upload id. A document in cloud storage is described by a JSON body built from the task
 * instead.
 */
#include "protocol/ZnUploadRequests.h"

#include "netclient/ZnBodySource.h"

#include <zntransfer/ZnTransferTask.h>

#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QUrl>

const QString ZnUploadRequests::uploadPath = QStringLiteral("/api/v5/upload");
const QString ZnUploadRequests::cloudUploadPath = QStringLiteral("/api/v5/divedu/upload");

namespace {
// Block, end and cancel calls share this path and differ in their HTTP method: Post, Put and
// Delete.
QString uploadIdPath(const QString& uploadId)
{
    return ZnApiCall::pathWithIds(ZnUploadRequests::uploadPath, {uploadId});
}
} // namespace

ZnApiCall ZnUploadRequests::startUpload(const QFileInfo& input, const QString& md5)
{
    // The query is filled by a single arg call with all four values. Chained calls would take the
    // %20 of an escaped suffix for a placeholder.
    ZnApiCall call(QStringLiteral("doStartUpload"), ZnNetworkRequest::Put, uploadPath);
    // The suffix is the user's text: escape it so it cannot add or cut query members.
    call.query = QStringLiteral("md5=%1&size=%2&type=%3&name=%4")
                     .arg(md5, QString::number(input.size()),
                          QString::fromLatin1(QUrl::toPercentEncoding(input.suffix())),
                          encodeName(input.fileName()));
    return call;
}

ZnApiCall ZnUploadRequests::startUploadCloud(const ZnTransferTask& task)
{
    const QJsonObject body{
        {QStringLiteral("space_type"), task.spaceType},
        {QStringLiteral("size"), task.cloudSize},
        {QStringLiteral("type"), task.cloudType},
        {QStringLiteral("md5"), task.cloudMd5},
        {QStringLiteral("params"), task.cloudParams},
    };
    ZnApiCall call(QStringLiteral("doStartUploadCloud"), ZnNetworkRequest::Post, cloudUploadPath);
    call.setBody(QStringLiteral("application/json"), QJsonDocument(body).toJson(QJsonDocument::Indented));
    return call;
}

ZnApiCall ZnUploadRequests::uploadDataBlock(const QString& uploadId, qint32 part,
                                            const std::shared_ptr<const ZnBodySource>& block)
{
    // The block must not be null, because its length is read while the call is built.
    ZnApiCall call(QStringLiteral("doUploadDataBlock"), ZnNetworkRequest::Post, uploadIdPath(uploadId));
    call.setBody(QStringLiteral("text"), block);
    call.headers.insert(QStringLiteral("Upload-Part"), part);
    // A block is at most what a signed 32-bit size names.
    call.headers.insert(QStringLiteral("Content-Length"), static_cast<int>(block->length()));
    // The service names each block's part and offset: the same block again is no new one.
    call.repeatable = true;
    return call;
}

ZnApiCall ZnUploadRequests::endUpload(const QString& uploadId)
{
    return ZnApiCall(QStringLiteral("doEndUpload"), ZnNetworkRequest::Put, uploadIdPath(uploadId));
}

ZnApiCall ZnUploadRequests::cancelDataBlockUpload(const QString& uploadId)
{
    return ZnApiCall(QStringLiteral("doCancelDataBlockUpload"), ZnNetworkRequest::Delete,
                     uploadIdPath(uploadId));
}

QString ZnUploadRequests::encodeName(const QString& fileName)
{
    // The URL alphabet has "-" and "_" in place of "+" and "/", so a plus sign cannot be read as a
    // space in the query. "a.b" becomes "YS5i"; padding is kept, so "a" becomes "YQ==".
    return QString::fromLatin1(fileName.toUtf8().toBase64(QByteArray::Base64UrlEncoding));
}
