/*
 * Turns a task's session, access key and secret into the headers of a request. The path, date,
 * client type and content type that go into the headers are also joined into one canonical text,
 * whose keyed digest becomes the Authorization header. The signer holds a reference to the task,
 * not a copy, so the task must outlive it and later changes to its keys show in the next call.
 */
#include "protocol/ZnRequestSigner.h"

#include "netclient/ZnDateLocale.h"
#include "protocol/ZnClientVersion.h"

#include <zntransfer/ZnTransferTask.h>

#include <QStringList>

#include <openssl/evp.h>
#include <openssl/hmac.h>

const QString ZnRequestSigner::clientType = QStringLiteral("tez-personal-pc");

ZnRequestSigner::ZnRequestSigner(const ZnTransferTask& task) : m_task(task) {}

QMap<QString, QVariant> ZnRequestSigner::buildCommonHeaders(const QString& methodWord,
                                                           const QString& path,
                                                           const QString& contentType,
                                                           const QDateTime& now) const
{
    QMap<QString, QVariant> headers;
    headers.insert(QStringLiteral("Client-Type"), clientType);
    headers.insert(QStringLiteral("Client-Ver"), ZnClientVersion::current());
    headers.insert(QStringLiteral("Client-Chan"), QStringLiteral("cn_personal_default"));
    headers.insert(QStringLiteral("Client-Lang"), QStringLiteral("zh-CN"));
    headers.insert(QStringLiteral("Cookie"),
                   QStringLiteral("tez_sid=%1").arg(m_task.sessionId).toLatin1());

    // One reading of the clock serves the header and the signature.
    const QString date = formatDate(now);
    headers.insert(QStringLiteral("Date"), date.toLatin1());
    headers.insert(QStringLiteral("uri"), path);
    // Header and signature must agree on whether there is a content type: canonicalText leaves an
    // empty one out as well.
    if (!contentType.isEmpty())
        headers.insert(QStringLiteral("Content-Type"), contentType);
    headers.insert(QStringLiteral("Authorization"),
                   signRequest(methodWord, path, date, clientType, contentType));
    return headers;
}

QString ZnRequestSigner::signRequest(const QString& methodWord, const QString& path,
                                     const QString& date, const QString& clientType,
                                     const QString& contentType) const
{
    const QString text = canonicalText(methodWord, path, date, clientType, contentType);
    const QByteArray digest = hmacSha1(m_task.secretKey.toUtf8(), text.toUtf8());
    // A SHA-1 digest has 20 bytes. hmacSha1 reports failure as an empty array, which ends here as
    // an empty signature.
    if (digest.size() != 20)
        return QString();
    // The service expects the hex text of the digest in Base64, not the raw digest.
    const QByteArray encoded = digest.toHex().toBase64();
    // The 20 digest bytes have become 40 hex characters and then 56 Base64 characters.
    return QStringLiteral("TEZ:%1:%2").arg(m_task.accessKey, QString::fromLatin1(encoded));
}

QString ZnRequestSigner::formatDate(const QDateTime& now)
{
    // The GMT suffix is fixed text, so the time has to be converted to UTC first: 10:00 at UTC+8
    // is written as 02:00:00 GMT.
    return ZnDateLocale::english().toString(now.toUTC(), QStringLiteral("ddd, dd MMM yyyy hh:mm:ss"))
           + QStringLiteral(" GMT");
}

QString ZnRequestSigner::canonicalText(const QString& methodWord, const QString& path,
                                       const QString& date, const QString& clientType,
                                       const QString& contentType)
{
    // The order of the parts is part of the signature. Without a content type the result reads
    // "put&/api/v5/upload&<date>&tez-personal-pc", with no empty field between two ampersands.
    QStringList parts{methodWord, path, date};
    if (!contentType.isEmpty())
        parts.append(contentType);
    parts.append(clientType);
    // Lower-cases the whole text, path and date included, while the headers keep their own case.
    return parts.join(QLatin1Char('&')).toLower();
}

QByteArray ZnRequestSigner::hmacSha1(const QByteArray& key, const QByteArray& text)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    // An empty key is still a key: OpenSSL wants a valid pointer for it.
    static const unsigned char emptyKey = 0;
    const void* keyData = key.isEmpty() ? static_cast<const void*>(&emptyKey) : key.constData();
    if (!HMAC(EVP_sha1(), keyData, key.size(), reinterpret_cast<const unsigned char*>(text.constData()),
              static_cast<size_t>(text.size()), digest, &length))
        return QByteArray();
    return QByteArray(reinterpret_cast<const char*>(digest), static_cast<int>(length));
}
