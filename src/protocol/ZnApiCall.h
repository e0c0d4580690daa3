#pragma once

#include "netclient/ZnNetworkRequest.h"

#include <QByteArray>
#include <QDateTime>
#include <QMap>
#include <QString>
#include <QVariant>

struct ZnTransferTask;

// One call of the conversion service's API, described by what is particular to its kind.
// toRequest() adds what every call shares: the URL from the task's address, the common
// headers and the signature.
struct ZnApiCall
{
    // A JSON reply of the service is a few members; anything near this is no reply of it.
    static constexpr qint64 JSON_REPLY_LIMIT = 4 * 1024 * 1024;

    ZnApiCall() = default;
    ZnApiCall(const QString& name, ZnNetworkRequest::Method method, const QString& path)
        : name(name), method(method), path(path)
    {
    }

    void setBody(const QString& type, const QByteArray& bytes)
    {
        contentType = type;
        hasBody = true;
        body = bytes;
    }

    QString name;  // the builder's name, handed to the network client
    ZnNetworkRequest::Method method = ZnNetworkRequest::Get;
    QString path;  // signed as it stands; never carries the query
    QString query;
    QString contentType;
    bool hasBody = false;
    QByteArray body;
    QMap<QString, QVariant> headers;  // the kind's own, added to the common ones
    // The most reply-body bytes the call takes; a longer reply ends as a transport error.
    // 0 leaves the network client's own cap.
    qint64 replyLimit = JSON_REPLY_LIMIT;
    // A POST the service recognises when it comes again, so the network client may send it
    // once more after a broken connection; other methods say it themselves.
    bool repeatable = false;

    ZnNetworkRequest toRequest(const ZnTransferTask& task,
                               const QDateTime& now = QDateTime::currentDateTimeUtc()) const;
    QUrl url(const ZnTransferTask& task) const;
    static QString methodWord(ZnNetworkRequest::Method method);
};
