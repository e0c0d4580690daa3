/*
 * Decides whether a request was signed with the service's secret key. failure() runs its checks in
 * a fixed order and returns the first problem as text: headers present, session cookie, uri equal
 * to the path, date near now, and last the access key and the signature. The signature is not
 * decoded but computed again from the request's own method and headers and then compared. The
 * object holds just the two keys, as UTF-8, and they do not change after construction.
 */
#include "ZnSignatureCheck.h"

#include "ZnHttpRequest.h"
#include "netclient/ZnDateLocale.h"

#include <QMessageAuthenticationCode>
#include <QStringList>

namespace {
// "Client-Ver" belongs to the set too, but it may be empty.
const char* const requiredHeaders[] = {"Client-Type", "Client-Chan", "Client-Lang", "Cookie",
                                       "Date",        "uri",         "Authorization"};
const QString dayFormat = QStringLiteral("ddd, dd MMM yyyy");
const QString timeFormat = QStringLiteral("hh:mm:ss");
const QString dateZone = QStringLiteral(" GMT");
const QString scheme = QStringLiteral("TEZ:");
}

ZnSignatureCheck::ZnSignatureCheck(const QString& accessKey, const QString& secretKey)
    : m_accessKey(accessKey.toUtf8())
    , m_secretKey(secretKey.toUtf8())
{
}

QString ZnSignatureCheck::failure(const ZnHttpRequest& request, const QDateTime& now) const
{
    // Later checks build on this one: past it, the headers they read are non-empty, apart from
    // Content-Type, which is optional.
    const QString missing = missingHeader(request);
    if (!missing.isEmpty())
        return QStringLiteral("the request has no %1 header").arg(missing);
    if (!hasSessionCookie(request.header("Cookie")))
        return QStringLiteral("the request has no tez_sid cookie");
    if (request.header("uri") != request.path)
        return QStringLiteral("the uri header does not name the request path");
    const QString dateProblem = dateFailure(request.header("Date"), now);
    if (!dateProblem.isEmpty())
        return dateProblem;
    return authorizationFailure(request);
}

QString ZnSignatureCheck::canonicalText(const QString& methodWord, const QString& path, const QString& date,
                                        const QString& contentType, const QString& clientType)
{
    // A GET of /a without a content type, from client type X, gives get&/a&mon, 01 jan 2024
    // 00:00:00 gmt&x. An empty content type is left out together with its &, so it leaves no &&
    // behind.
    QStringList parts{methodWord, path, date};
    if (!contentType.isEmpty())
        parts.append(contentType);
    parts.append(clientType);
    return parts.join(QLatin1Char('&')).toLower();
}

QByteArray ZnSignatureCheck::signature(const QString& canonicalText) const
{
    // The 20 digest bytes become 40 hexadecimal characters, and Base64 of those characters, not of
    // the raw digest, gives 56.
    return QMessageAuthenticationCode::hash(canonicalText.toUtf8(), m_secretKey, QCryptographicHash::Sha1)
        .toHex()
        .toBase64();
}

QString ZnSignatureCheck::missingHeader(const ZnHttpRequest& request)
{
    for (const char* name : requiredHeaders) {
        if (request.header(name).isEmpty())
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
    const QDateTime dated = utcDate(date.chopped(dateZone.size()));
    if (!dated.isValid())
        return QStringLiteral("the request date is not in the form \"Mon, 01 Jan 2024 00:00:00 GMT\"");
    // The bound holds both ways, for clocks behind and ahead; a difference of exactly 900 seconds
    // still passes.
    if (qAbs(dated.secsTo(now)) > maxClockSkewSeconds)
        return QStringLiteral("the request date is more than %1 minutes away from the service's clock")
            .arg(maxClockSkewSeconds / 60);
    return QString();
}

// Day and time are read apart and joined in UTC: read as one local date and time first,
// an hour that the local zone skips for daylight saving would not exist.
QDateTime ZnSignatureCheck::utcDate(const QString& text)
{
    const int space = text.lastIndexOf(QLatin1Char(' '));
    const QDate day = ZnDateLocale::english().toDate(text.left(space), dayFormat);
    const QTime time = QTime::fromString(text.mid(space + 1), timeFormat);
    // Without a space the index is -1 and both reads above took the whole text; their results are
    // dropped here, since space < 0 refuses it.
    if (space < 0 || !day.isValid() || !time.isValid())
        return QDateTime();
    return QDateTime(day, time, Qt::UTC);
}

QString ZnSignatureCheck::authorizationFailure(const ZnHttpRequest& request) const
{
    const QString authorization = request.header("Authorization");
    const int separator = authorization.lastIndexOf(QLatin1Char(':'));
    // Base64 has no colon, so the last one starts the signature. In TEZ:key:sig it is at 7, and
    // the key is the 3 characters from 4 on; in TEZ:sig the last colon is the scheme's own at 3,
    // below 4, and the header is refused.
    if (!authorization.startsWith(scheme) || separator < scheme.size())
        return QStringLiteral("the Authorization header is not of the form TEZ:<access key>:<signature>");
    const QByteArray accessKey = authorization.mid(scheme.size(), separator - scheme.size()).toUtf8();
    if (!sameBytes(accessKey, m_accessKey))
        return QStringLiteral("the access key is not known to this service");

    // The uri header can stand in for the path because failure() has found them equal; the date
    // goes in as sent, not as parsed.
    const QString canonical = canonicalText(QString::fromLatin1(request.method).toLower(), request.header("uri"),
                                            request.header("Date"), request.header("Content-Type"),
                                            request.header("Client-Type"));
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
