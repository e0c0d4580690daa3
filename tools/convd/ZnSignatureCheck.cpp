#include "ZnSignatureCheck.h"

#include <QLocale>
#include <QMessageAuthenticationCode>
#include <QStringList>

#include <httplib.h>

namespace {
// "Client-Ver" belongs to the set too, but it may be empty, and the HTTP library drops
// headers with empty values before the service sees them.
const char* const requiredHeaders[] = {"Client-Type", "Client-Chan", "Client-Lang", "Cookie",
                                       "Date",        "uri",         "Authorization"};
const QString dateFormat = QStringLiteral("ddd, dd MMM yyyy hh:mm:ss");
const QString dateZone = QStringLiteral(" GMT");
const QString scheme = QStringLiteral("TEZ:");
}

ZnSignatureCheck::ZnSignatureCheck(const QString& accessKey, const QString& secretKey)
    : m_accessKey(accessKey.toUtf8())
    , m_secretKey(secretKey.toUtf8())
{
}

QString ZnSignatureCheck::failure(const httplib::Request& request, const QDateTime& now) const
{
    const QString missing = missingHeader(request);
    if (!missing.isEmpty())
        return QStringLiteral("the request has no %1 header").arg(missing);
    if (!hasSessionCookie(header(request, "Cookie")))
        return QStringLiteral("the request has no tez_sid cookie");
    if (header(request, "uri") != QString::fromStdString(request.path))
        return QStringLiteral("the uri header does not name the request path");
    const QString dateProblem = dateFailure(header(request, "Date"), now);
    if (!dateProblem.isEmpty())
        return dateProblem;
    return authorizationFailure(request);
}

QString ZnSignatureCheck::canonicalText(const QString& methodWord, const QString& path, const QString& date,
                                        const QString& contentType, const QString& clientType)
{
    QStringList parts{methodWord, path, date};
    if (!contentType.isEmpty())
        parts.append(contentType);
    parts.append(clientType);
    return parts.join(QLatin1Char('&')).toLower();
}

QByteArray ZnSignatureCheck::signature(const QString& canonicalText) const
{
    return QMessageAuthenticationCode::hash(canonicalText.toUtf8(), m_secretKey, QCryptographicHash::Sha1)
        .toHex()
        .toBase64();
}

QString ZnSignatureCheck::header(const httplib::Request& request, const char* name)
{
    return QString::fromStdString(request.get_header_value(name));
}

QString ZnSignatureCheck::missingHeader(const httplib::Request& request)
{
    for (const char* name : requiredHeaders) {
        if (header(request, name).isEmpty())
            return QString::fromLatin1(name);
    }
    return QString();
}

bool ZnSignatureCheck::hasSessionCookie(const QString& cookies)
{
    const QStringList pairs = cookies.split(QLatin1Char(';'));
    for (const QString& pair : pairs) {
        if (pair.trimmed().startsWith(QLatin1String("tez_sid=")))
            return true;
    }
    return false;
}

QString ZnSignatureCheck::dateFailure(const QString& date, const QDateTime& now)
{
    if (!date.endsWith(dateZone))
        return QStringLiteral("the request date is not in the form \"Mon, 01 Jan 2024 00:00:00 GMT\"");
    QDateTime dated = QLocale(QLocale::English).toDateTime(date.chopped(dateZone.size()), dateFormat);
    if (!dated.isValid())
        return QStringLiteral("the request date is not in the form \"Mon, 01 Jan 2024 00:00:00 GMT\"");
    dated.setTimeSpec(Qt::UTC);
    if (qAbs(dated.secsTo(now)) > maxClockSkewSeconds)
        return QStringLiteral("the request date is more than %1 minutes away from the service's clock")
            .arg(maxClockSkewSeconds / 60);
    return QString();
}

QString ZnSignatureCheck::authorizationFailure(const httplib::Request& request) const
{
    const QString authorization = header(request, "Authorization");
    const int separator = authorization.lastIndexOf(QLatin1Char(':'));
    if (!authorization.startsWith(scheme) || separator < scheme.size())
        return QStringLiteral("the Authorization header is not of the form TEZ:<access key>:<signature>");
    const QByteArray accessKey = authorization.mid(scheme.size(), separator - scheme.size()).toUtf8();
    if (!sameBytes(accessKey, m_accessKey))
        return QStringLiteral("the access key is not known to this service");

    const QString canonical = canonicalText(QString::fromStdString(request.method).toLower(), header(request, "uri"),
                                            header(request, "Date"), header(request, "Content-Type"),
                                            header(request, "Client-Type"));
    if (!sameBytes(authorization.mid(separator + 1).toUtf8(), signature(canonical)))
        return QStringLiteral("the signature does not match the request");
    return QString();
}

// Takes as long for a near miss as for a wide one, so timing tells nothing of the secret.
bool ZnSignatureCheck::sameBytes(const QByteArray& a, const QByteArray& b)
{
    if (a.size() != b.size())
        return false;
    unsigned char difference = 0;
    for (int i = 0; i < a.size(); ++i)
        difference |= static_cast<unsigned char>(a.at(i) ^ b.at(i));
    return difference == 0;
}
