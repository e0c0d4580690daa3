#pragma once

#include "netclient/ZnNetworkRequest.h"

#include <QByteArray>
#include <QDateTime>
#include <QMap>
#include <QString>
#include <QStringList>
#include <QVariant>

#include <memory>

class ZnBodySource;

struct ZnTransferTask;

// One call of the conversion service's API, described by what is particular to its kind.
// toRequest() adds what every call shares: the URL from the task's address, the common
// headers and the signature.
//
// The ids in a path come from the service's replies and the host's task, so each is put
// into the path as one segment of its own: whatever it holds cannot add a segment, climb
// out of the endpoint or start a query or fragment. The request is signed over the path
// exactly as it goes out.
struct ZnApiCall
{
    // A JSON reply of the service is a few members; anything near this is no reply of it.
    static constexpr qint64 JSON_REPLY_LIMIT = 4 * 1024 * 1024;

    ZnApiCall() = default;
    ZnApiCall(const QString& name, ZnNetworkRequest::Method method, const QString& path)
        : name(name), method(method), path(path)
    {
    }
    // A call to an endpoint followed by ids, each one segment of the path.
    ZnApiCall(const QString& name, ZnNetworkRequest::Method method, const QString& endpoint,
              const QStringList& ids)
        : name(name), method(method), path(pathWithIds(endpoint, ids))
    {
    }

    void setBody(const QString& type, const QByteArray& bytes)
    {
        contentType = type;
        hasBody = true;
        body = bytes;
    }
    // The body is read from the source as it goes out.
    void setBody(const QString& type, std::shared_ptr<const ZnBodySource> source)
    {
        contentType = type;
        hasBody = true;
        bodySource = std::move(source);
    }

    QString name;  // the builder's name, handed to the network client
    ZnNetworkRequest::Method method = ZnNetworkRequest::Get;
    QString path;  // as it goes out, escapes and all; signed as it stands; never carries the query
    QString query;
    QString contentType;
    bool hasBody = false;
    QByteArray body;
    std::shared_ptr<const ZnBodySource> bodySource;  // in place of body when set
    QMap<QString, QVariant> headers;  // the kind's own, added to the common ones
    // The most reply-body bytes the call takes; a longer reply ends as a transport error.
    // 0 leaves the network client's own cap.
    qint64 replyLimit = JSON_REPLY_LIMIT;
    // A POST the service recognises when it comes again, so the network client may send it
    // once more after a broken connection; other methods say it themselves.
    bool repeatable = false;

    ZnNetworkRequest toRequest(const ZnTransferTask& task,
                               const QDateTime& now = QDateTime::currentDateTimeUtc()) const;
    // The task's scheme, host (an IPv6 address in brackets) and port, then the path and the
    // query. Invalid, and so never sent, when the address is no address or a segment of
    // the path is "." or "..", which the network client would resolve away.
    QUrl url(const ZnTransferTask& task) const;
    static QString methodWord(ZnNetworkRequest::Method method);
    // The endpoint, then each id as one percent-encoded path segment. Characters a segment
    // may hold as they are stay as they are, so an ordinary id reads unchanged.
    static QString pathWithIds(const QString& endpoint, const QStringList& ids);
};
