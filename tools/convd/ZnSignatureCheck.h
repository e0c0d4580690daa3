#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QString>

struct ZnHttpRequest;

// The service's side of request signing. Every request must carry the client headers, a
// session cookie, its date in English and its own path in "uri", and be signed with
// "TEZ:<access key>:<Base64 of the hex HMAC-SHA1>" over the method word, path, date,
// content type (when there is one) and client type, joined by '&' and lower-cased.
class ZnSignatureCheck
{
public:
    // Requests dated further from the service's clock than this are refused, which bounds
    // how long a captured request can be replayed.
    static constexpr qint64 maxClockSkewSeconds = 15 * 60;

    ZnSignatureCheck(const QString& accessKey, const QString& secretKey);

    // Empty when the request passes; otherwise what is wrong with it, in words that give
    // nothing of the secret away.
    QString failure(const ZnHttpRequest& request,
                    const QDateTime& now = QDateTime::currentDateTimeUtc()) const;

private:
    static QString canonicalText(const QString& methodWord, const QString& path, const QString& date,
                                 const QString& contentType, const QString& clientType);
    QByteArray signature(const QString& canonicalText) const;
    static QString missingHeader(const ZnHttpRequest& request);
    static bool hasSessionCookie(const QString& cookies);
    static QString dateFailure(const QString& date, const QDateTime& now);
    static QDateTime utcDate(const QString& text);
    QString authorizationFailure(const ZnHttpRequest& request) const;
    static bool sameBytes(const QByteArray& a, const QByteArray& b);

    const QByteArray m_accessKey;
    const QByteArray m_secretKey;
};
