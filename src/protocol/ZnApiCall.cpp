#include "protocol/ZnApiCall.h"

#include "protocol/ZnRequestSigner.h"

#include <zntransfer/ZnTransferTask.h>

ZnNetworkRequest ZnApiCall::toRequest(const ZnTransferTask& task, const QDateTime& now) const
{
    QMap<QString, QVariant> allHeaders =
        ZnRequestSigner(task).buildCommonHeaders(methodWord(method), path, contentType, now);
    for (auto it = headers.cbegin(); it != headers.cend(); ++it)
        allHeaders.insert(it.key(), it.value());

    ZnNetworkRequest request(name, url(task), method, allHeaders);
    if (hasBody)
        request.setBody(body);
    request.setReplyLimit(replyLimit);
    return request;
}

QUrl ZnApiCall::url(const ZnTransferTask& task) const
{
    // One substitution pass, so a marker inside a value is never expanded again.
    QString text = QStringLiteral("%1://%2:%3%4").arg(task.scheme, task.host, task.port, path);
    if (!query.isEmpty())
        text += QLatin1Char('?') + query;
    return QUrl(text, QUrl::TolerantMode);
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
