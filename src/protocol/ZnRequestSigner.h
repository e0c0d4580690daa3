#pragma once

#include <QDateTime>
#include <QMap>
#include <QString>
#include <QVariant>

struct ZnTransferTask;

// Builds the headers every request carries and the signature that authenticates it: an
// HMAC-SHA1, keyed with the task's secret, over the method word, path, date, content type
// and client type. The body is not signed.
class ZnRequestSigner
{
public:
    static const QString clientType;

    explicit ZnRequestSigner(const ZnTransferTask& task);

    QMap<QString, QVariant> buildCommonHeaders(const QString& methodWord, const QString& path,
                                               const QString& contentType,
                                               const QDateTime& now = QDateTime::currentDateTimeUtc()) const;
    // "TEZ:<access key>:<Base64 of the hex digest>", or empty when no digest could be made.
    QString signRequest(const QString& methodWord, const QString& path, const QString& date,
                        const QString& clientType, const QString& contentType) const;

    // The service compares dates as English text whatever the system locale is.
    static QString formatDate(const QDateTime& now);
    static QString canonicalText(const QString& methodWord, const QString& path,
                                 const QString& date, const QString& clientType,
                                 const QString& contentType);

private:
    static QByteArray hmacSha1(const QByteArray& key, const QByteArray& text);

    const ZnTransferTask& m_task;
};
