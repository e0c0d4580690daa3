/*
 * Turns HTTP upload requests into calls on the upload store, and the store's steps into JSON
 * answers. A document comes either in numbered blocks, through start(), block() and end(), or by
 * one request that copies it from the cloud directory; content already stored is answered by
 * start() with its file id. block() and startFromCloud() can leave a hold in the response in place
 * of an answer: ready tells when the answer can be given, finish writes it. The cloud copy runs on
 * a pool thread and uses the document store and the quota from there.
 */
#include "ZnUploadEndpoints.h"

#include "ZnDocumentStore.h"
#include "ZnFaultInjector.h"
#include "ZnHttpReply.h"
#include "ZnHttpRequest.h"
#include "ZnHttpResponse.h"
#include "ZnStoreQuota.h"
#include "ZnUploadStore.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QRegularExpression>
#include <QThreadPool>

#include <atomic>
#include <memory>


namespace {

const QRegularExpression md5Pattern(QStringLiteral("^[0-9a-f]{32}$"));
// Clients count upload offsets in signed 32 bits.
const QRegularExpression sizePattern(QStringLiteral("^\\d{1,10}$"));
// Neither a dot nor a slash passes, so the name startFromCloud() builds with the type stays a
// single file name. An empty type is allowed.
const QRegularExpression typePattern(QStringLiteral("^[a-z0-9]{0,16}$"));
// Nine digits always fit the 32-bit part number that block() reads.
const QRegularExpression partPattern(QStringLiteral("^\\d{1,9}$"));
// sizePattern alone would let 9999999999 through, so announcementFailure() compares with this too;
// ten digits cannot overflow the qint64 used for that.
constexpr qint64 maxDocumentSize = 0x7fffffff;
// Longer than any client waits for one reply.
constexpr int cloudCopyHoldMs = 10 * 60 * 1000;
constexpr int blockHoldMs = cloudCopyHoldMs;

// A copy from cloud storage, made on another thread while its request is held.
struct CloudCopy
{
    std::atomic<bool> done{false};
    ZnHttpResponse answer;  // written before done, read after it
};

bool isUrlSafeBase64(const QString& text)
{
    // Without the abort option, characters outside the alphabet would be skipped and the text
    // accepted; with it, a plus sign or a slash fails.
    const auto decoded = QByteArray::fromBase64Encoding(
        text.toLatin1(), QByteArray::Base64UrlEncoding | QByteArray::AbortOnBase64DecodingErrors);
    return decoded.decodingStatus == QByteArray::Base64DecodingStatus::Ok;
}

} // namespace

ZnUploadEndpoints::ZnUploadEndpoints(ZnDocumentStore& documents, ZnUploadStore& uploads, ZnStoreQuota& quota,
                                     const QString& cloudDirectory, QThreadPool& copies,
                                     const std::function<void()>& wakeHeld)
    : m_documents(documents)
    , m_uploads(uploads)
    , m_quota(quota)
    , m_cloudDirectory(cloudDirectory)
    , m_copies(copies)
    , m_wakeHeld(wakeHeld)
{
}

// PUT /api/v5/upload?md5=&size=&type=&name=
void ZnUploadEndpoints::start(const ZnHttpRequest& request, ZnHttpResponse& response) const
{
    const QString md5 = request.parameter("md5").toLower();
    const QString size = request.parameter("size");
    const QString type = request.parameter("type").toLower();
    QString failure = announcementFailure(md5, size, type);
    if (failure.isEmpty() && !isUrlSafeBase64(request.parameter("name")))
        failure = QStringLiteral("name must be the URL-safe Base64 of the file name");
    if (!failure.isEmpty())
        return ZnHttpReply::failure(response, 400, failure);

    if (const auto known = m_documents.findByContent(md5.toLatin1(), size.toLongLong(), type))
        return ZnHttpReply::json(response, {{QStringLiteral("fileid"), known->fileId}});
    reply(response, m_uploads.open(md5.toLatin1(), size.toLongLong(), type, request.remoteAddress));
}

// POST /api/v5/upload/<upload id>. A block that has to wait for the one before it to be
// stored is held, not waited for: the server's other connections go on meanwhile.
void ZnUploadEndpoints::block(const ZnHttpRequest& request, ZnHttpResponse& response) const
{
    const QString uploadId = request.pathSegment(1);
    const QString failure = blockFailure(request);
    if (!failure.isEmpty()) {
        // append() is not reached for a malformed block, so the store hears of it only through
        // this call.
        m_uploads.release(uploadId);
        return ZnHttpReply::failure(response, 400, failure);
    }
    const qint32 part = request.header("Upload-Part").toInt();
    const ZnUploadStep step = m_uploads.append(uploadId, part, request.body, ZnFaultInjector::writeDelayMs(request));
    if (!step.awaitsTheBlockBefore)
        return reply(response, step);
    ZnHttpResponse::Hold hold;
    hold.deadline.setRemainingTime(blockHoldMs);
    // Held blocks are bounded by the open uploads, one each, not by the held queries'.
    hold.counted = false;
    // The closures run after this call has returned: they refer to the store itself and hold their
    // own copies of the id and the part number.
    ZnUploadStore& uploads = m_uploads;
    hold.ready = [&uploads, uploadId, part] { return uploads.blockSettled(uploadId, part); };
    hold.finish = [&uploads, uploadId, part](ZnHttpResponse& answer) {
        reply(answer, uploads.settleBlock(uploadId, part));
    };
    response.hold = hold;
}

// PUT /api/v5/upload/<upload id>
void ZnUploadEndpoints::end(const ZnHttpRequest& request, ZnHttpResponse& response) const
{
    reply(response, m_uploads.close(request.pathSegment(1)));
}

// DELETE /api/v5/upload/<upload id>
void ZnUploadEndpoints::cancel(const ZnHttpRequest& request, ZnHttpResponse& response) const
{
    if (!m_uploads.cancel(request.pathSegment(1)))
        return ZnHttpReply::failure(response, 404, QStringLiteral("no such upload"));
    ZnHttpReply::json(response, {});
}

// POST /api/v5/divedu/upload. Cloud storage here is a directory whose documents are named
// "<md5>.<type>"; the service copies the one asked for and checks that it is what was named.
// The copy runs on a thread of its own while the request is held: a large document must not
// hold up the server's loop.
void ZnUploadEndpoints::startFromCloud(const ZnHttpRequest& request, ZnHttpResponse& response) const
{
    // An empty path would make QDir look in the working directory.
    if (m_cloudDirectory.isEmpty())
        return ZnHttpReply::failure(response, 400, QStringLiteral("this service has no cloud storage"));
    // A body that is not a JSON object yields empty values, which the md5 check refuses.
    const QJsonObject body = QJsonDocument::fromJson(request.body).object();
    const QString md5 = body.value(QStringLiteral("md5")).toString().toLower();
    // Taken as a number or as a string of digits. A missing size becomes 0; a negative one keeps
    // its sign in the text and fails the digits check.
    const qint64 size = body.value(QStringLiteral("size")).toVariant().toLongLong();
    const QString type = body.value(QStringLiteral("type")).toString().toLower();
    const QString failure = announcementFailure(md5, QString::number(size), type);
    if (!failure.isEmpty())
        return ZnHttpReply::failure(response, 400, failure);

    const QString source = QDir(m_cloudDirectory).filePath(type.isEmpty() ? md5 : md5 + QLatin1Char('.') + type);
    const QString holder = request.remoteAddress;
    // Owned by the pool task and the hold together, since either can end first: after a timeout
    // the task still writes its answer here.
    const auto copy = std::make_shared<CloudCopy>();
    // The task captures a bare this, so the endpoints must outlive every copy still queued or
    // running in the pool.
    m_copies.start([this, copy, source, md5, size, type, holder] {
        copyFromCloud(source, md5.toLatin1(), size, type, holder, copy->answer);
        // Set once the answer is complete and before the wake-up, so that the held request finds
        // itself ready when it is looked at.
        copy->done = true;
        m_wakeHeld();
    });
    ZnHttpResponse::Hold hold;
    hold.deadline.setRemainingTime(cloudCopyHoldMs);
    hold.counted = false;
    hold.ready = [copy] { return copy->done.load(); };
    hold.finish = [copy](ZnHttpResponse& answer) {
        // When the deadline passes first, the other thread may still be writing the answer, so it
        // must not be read. The copy is not stopped and can still store the document.
        if (copy->done)
            answer = copy->answer;
        else
            ZnHttpReply::failure(answer, 503, QStringLiteral("the document is still being copied from cloud storage"));
    };
    response.hold = hold;
}

void ZnUploadEndpoints::copyFromCloud(const QString& source, const QByteArray& md5, qint64 size, const QString& type,
                                      const QString& holder, ZnHttpResponse& response) const
{
    QFile document(source);
    QCryptographicHash digest(QCryptographicHash::Md5);
    // Cheapest checks first: the content is read and hashed only when the size agrees. Each of
    // these failures gives the same answer.
    if (!document.open(QIODevice::ReadOnly) || document.size() != size || !digest.addData(&document)
        || digest.result().toHex() != md5)
        return ZnHttpReply::failure(response, 404, QStringLiteral("cloud storage holds no such document"));

    // Space is reserved before anything is copied and given back if the copy fails; after a
    // success it stays reserved.
    const ZnStoreQuota::Refusal refusal = m_quota.reserve(size, holder);
    if (refusal != ZnStoreQuota::Refusal::None)
        return ZnHttpReply::failure(response, 507, m_quota.describe(refusal, size, holder));
    const QString copy = m_documents.newPath(QStringLiteral(".doc"));
    // QFile::copy() does not overwrite, so newPath() must name a file that does not exist yet.
    if (!QFile::copy(document.fileName(), copy)) {
        m_quota.release(size, holder);
        return ZnHttpReply::failure(response, 500, QStringLiteral("the service cannot store the document"));
    }
    ZnHttpReply::json(response, {{QStringLiteral("fileid"), m_documents.adopt(copy, md5, size, type, holder).fileId}});
}

// Shared by start() and startFromCloud(), which lower the case of md5 and type first; an empty
// result means accepted. Sizes from 0 to 2147483647 pass, 2147483648 does not.
QString ZnUploadEndpoints::announcementFailure(const QString& md5, const QString& size, const QString& type)
{
    if (!md5Pattern.match(md5).hasMatch())
        return QStringLiteral("md5 must be 32 hexadecimal digits");
    if (!sizePattern.match(size).hasMatch() || size.toLongLong() > maxDocumentSize)
        return QStringLiteral("size must be a byte count below 2 GiB");
    if (!typePattern.match(type).hasMatch())
        return QStringLiteral("type must be a file name suffix of letters and digits");
    return QString();
}

QString ZnUploadEndpoints::blockFailure(const ZnHttpRequest& request)
{
    if (!partPattern.match(request.header("Upload-Part")).hasMatch())
        return QStringLiteral("Upload-Part must give the block's part number");
    // Compared as text: a body of 1024 bytes needs exactly 1024, and 01024 is refused.
    if (request.header("Content-Length") != QString::number(request.body.size()))
        return QStringLiteral("Content-Length must give the block's length");
    if (request.header("Content-Type") != QLatin1String("text"))
        return QStringLiteral("a block must be sent with the content type \"text\"");
    return QString();
}

// A failed status is answered first, then a file id if the step has one; any other step tells the
// client the size and number of the next part.
void ZnUploadEndpoints::reply(ZnHttpResponse& response, const ZnUploadStep& step)
{
    if (step.status != 200)
        return ZnHttpReply::failure(response, step.status, step.message);
    if (!step.fileId.isEmpty())
        return ZnHttpReply::json(response, {{QStringLiteral("fileid"), step.fileId}});
    QJsonObject body{{QStringLiteral("nextsize"), step.nextSize}, {QStringLiteral("nextpart"), step.nextPart}};
    // An answer carries either the upload id or the pair currentsize and nextsleep, not both.
    if (step.uploadId.isEmpty()) {
        body.insert(QStringLiteral("currentsize"), step.currentSize);
        body.insert(QStringLiteral("nextsleep"), 0);
    } else {
        body.insert(QStringLiteral("uploadid"), step.uploadId);
    }
    ZnHttpReply::json(response, body);
}
