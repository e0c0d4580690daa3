#include "netclient/ZnNetworkTransfer.h"

#include <QNetworkReply>

namespace {

// The errors Qt derives from a 4xx or 5xx status line. Such a reply is a complete
// answer of the server, not a failed transfer.
bool isStatusError(QNetworkReply::NetworkError error)
{
    const bool contentError = error >= QNetworkReply::ContentAccessDenied
                              && error <= QNetworkReply::UnknownContentError;
    const bool serverError = error >= QNetworkReply::InternalServerError
                             && error <= QNetworkReply::UnknownServerError;
    return contentError || serverError || error == QNetworkReply::ProtocolInvalidOperationError
           || error == QNetworkReply::ProxyAuthenticationRequiredError;
}

} // namespace

ZnNetworkTransfer::ZnNetworkTransfer(ZnNetworkSerial serial, QNetworkReply* reply,
                                     int inactivityTimeout, qint64 replyLimit,
                                     QObject* parent)
    : QObject(parent)
    , m_serial(serial)
    , m_reply(reply)
    , m_replyLimit(replyLimit)
{
    connect(m_reply, &QNetworkReply::finished, this, &ZnNetworkTransfer::onReplyFinished);
    connect(m_reply, &QNetworkReply::downloadProgress, this,
            &ZnNetworkTransfer::onDownloadProgress);
    if (inactivityTimeout <= 0)
        return;
    m_inactivity.setSingleShot(true);
    m_inactivity.setInterval(inactivityTimeout);
    connect(&m_inactivity, &QTimer::timeout, this, &ZnNetworkTransfer::onInactive);
    connect(m_reply, &QNetworkReply::uploadProgress, this, &ZnNetworkTransfer::onProgress);
    connect(m_reply, &QNetworkReply::downloadProgress, this, &ZnNetworkTransfer::onProgress);
    connect(m_reply, &QNetworkReply::metaDataChanged, this, &ZnNetworkTransfer::onProgress);
    m_inactivity.start();
}

ZnNetworkTransfer::~ZnNetworkTransfer()
{
    m_reply->disconnect(this);
    if (m_reply->isRunning())
        m_reply->abort();
    // Never freed at once: work around an aborted reply may still be queued in this thread.
    m_reply->deleteLater();
}

void ZnNetworkTransfer::abort()
{
    m_reply->abort();
}

ZnNetworkReply ZnNetworkTransfer::result() const
{
    const int status = m_reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    // An aborted reply is closed and has nothing left to read; nothing past a limit is kept.
    const QByteArray body = m_reply->isOpen() && !m_overLimit ? m_reply->readAll() : QByteArray();
    return ZnNetworkReply(m_serial, errorValue(status, body), status, body, m_reply->rawHeaderPairs());
}

void ZnNetworkTransfer::onProgress()
{
    if (m_inactivity.isActive())
        m_inactivity.start();
}

void ZnNetworkTransfer::onDownloadProgress(qint64 received)
{
    if (received <= m_replyLimit || m_overLimit)
        return;
    m_overLimit = true;
    m_reply->abort();
}

void ZnNetworkTransfer::onInactive()
{
    m_timedOut = true;
    m_reply->abort();
}

// Runs inside abort() as well as from the event loop; only the first end counts.
void ZnNetworkTransfer::onReplyFinished()
{
    if (m_ended)
        return;
    m_ended = true;
    m_inactivity.stop();
    emit finished(this);
}

// A transfer that broke off after the status line keeps its transport error, so a
// truncated body is never taken for an answer.
int ZnNetworkTransfer::errorValue(int httpStatus, const QByteArray& body) const
{
    if (m_timedOut)
        return QNetworkReply::TimeoutError;
    if (m_overLimit)
        return QNetworkReply::ProtocolFailure;
    const QNetworkReply::NetworkError error = m_reply->error();
    if (httpStatus >= 400 && isStatusError(error))
        return isCutShort(body) ? QNetworkReply::RemoteHostClosedError : QNetworkReply::NoError;
    return error;
}

// Qt may report a connection closed in the middle of an error status's body as the status
// alone; the announced length tells the two apart.
bool ZnNetworkTransfer::isCutShort(const QByteArray& body) const
{
    const QVariant length = m_reply->header(QNetworkRequest::ContentLengthHeader);
    return length.isValid() && body.size() < length.toLongLong();
}
