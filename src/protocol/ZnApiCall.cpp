#include "protocol/ZnApiCall.h"

#include "protocol/ZnRequestSigner.h"

#include <zntransfer/ZnTransferTask.h>

#include <QUrl>

namespace {
// What RFC 3986 lets a path segment hold besides the unreserved characters, which are
// never escaped anyway.
const QByteArray segmentCharacters = QByteArrayLiteral("!$&'()*+,;=:@");

bool hasDotSegment(const QString& path)
{
    const QStringList segments = path.split(QLatin1Char('/'));
    return segments.contains(QStringLiteral(".")) || segments.contains(QStringLiteral(".."));
}

// Decimal digits only, as a port is written; 0 for anything else.
int portNumber(const QString& port)
{
    constexpr int highestPort = 65535;
    for (const QChar c : port)
        if (c < QLatin1Char('0') || c > QLatin1Char('9'))
            return 0;
    bool ok = false;
    const int number = port.toInt(&ok);
    return ok && number <= highestPort ? number : 0;
}
} // namespace

ZnNetworkRequest ZnApiCall::toRequest(const ZnTransferTask& task, const QDateTime& now) const
{
    const QUrl requestUrl = url(task);
    // The service checks the signature against the path it received.
    const QString sentPath = requestUrl.isValid() ? requestUrl.path(QUrl::FullyEncoded) : path;
    QMap<QString, QVariant> allHeaders =
        ZnRequestSigner(task).buildCommonHeaders(methodWord(method), sentPath, contentType, now);
    for (auto it = headers.cbegin(); it != headers.cend(); ++it)
        allHeaders.insert(it.key(), it.value());

    ZnNetworkRequest request(name, requestUrl, method, allHeaders);
    if (hasBody)
        request.setBody(body);
    if (bodySource)
        request.setBodySource(bodySource);
    request.setReplyLimit(replyLimit);
    if (repeatable)
        request.setRepeatable(true);
    return request;
}

QUrl ZnApiCall::url(const ZnTransferTask& task) const
{
    const int port = portNumber(task.port);
    if (port == 0 || hasDotSegment(path))
        return QUrl();
    QUrl url;
    url.setScheme(task.scheme);
    // A host QUrl cannot take, one with a path or a user in it, leaves the host empty.
    url.setHost(task.host);
    if (url.host().isEmpty())
        return QUrl();
    url.setPort(port);
    url.setPath(path, QUrl::TolerantMode);
    if (!query.isEmpty())
        url.setQuery(query, QUrl::TolerantMode);
    return url.isValid() ? url : QUrl();
}

QString ZnApiCall::pathWithIds(const QString& endpoint, const QStringList& ids)
{
    QString path = endpoint;
    for (const QString& id : ids)
        path += QLatin1Char('/') + QString::fromLatin1(QUrl::toPercentEncoding(id, segmentCharacters));
    return path;
}

QString ZnApiCall::methodWord(ZnNetworkRequest::Method method)
{
    switch (method) {
    case ZnNetworkRequest::Get:
        return QStringLiteral("get");
    case ZnNetworkRequest::Put:
        return QStringLiteral("put");
    case ZnNetworkRequest::Post:
        return QStringLiteral("post");
    case ZnNetworkRequest::Delete:
        return QStringLiteral("delete");
    }
    return QString();
}
