#include "netclient/ZnNetworkRetryPolicy.h"

#include "netclient/ZnDateLocale.h"

#include <QNetworkReply>
#include <QRandomGenerator>

#include <algorithm>

namespace {

// Through a proxy, libcurl blames it for a connection that closed or stalled; a proxy's
// refusal is left out, since a tunnel it refused by a status has the same number.
bool isTransientFailure(int error)
{
    return error == QNetworkReply::ConnectionRefusedError
           || error == QNetworkReply::RemoteHostClosedError
           || error == QNetworkReply::TimeoutError
           || error == QNetworkReply::ProxyConnectionClosedError
           || error == QNetworkReply::ProxyTimeoutError;
}

// Answers that say the service, or a gateway before it, could not serve the request now.
bool isTransientStatus(int status)
{
    return status == 429 || status == 502 || status == 503 || status == 504;
}

// Answers that say the request was not acted on.
bool saysNotTaken(int status)
{
    return status == 429 || status == 503;
}

} // namespace

ZnNetworkRetryPolicy::ZnNetworkRetryPolicy(int retries)
    : m_retries(std::max(0, retries))
{
}

int ZnNetworkRetryPolicy::waitAfter(const Attempt& attempt, const QDateTime& now) const
{
    if (attempt.number > m_retries || !mayPass(attempt))
        return -1;
    if (attempt.error == 0 && !attempt.retryAfter.isEmpty()) {
        const qint64 asked = retryAfterMs(attempt.retryAfter, now);
        if (asked > longestRetryAfterMs)
            return -1;
        if (asked >= 0)
            return static_cast<int>(asked);
    }
    return jittered(backoffStep(attempt.number));
}

qint64 ZnNetworkRetryPolicy::retryAfterMs(const QByteArray& value, const QDateTime& now)
{
    const QByteArray text = value.trimmed();
    bool isNumber = false;
    const qint64 seconds = text.toLongLong(&isNumber);
    if (isNumber) {
        // Capped before the product, which could overflow.
        return seconds < 0 ? -1 : std::min<qint64>(seconds, longestRetryAfterMs / 1000 + 1) * 1000;
    }
    // The preferred form of an HTTP date: "Sun, 06 Nov 1994 08:49:37 GMT". Read apart from
    // its time, which would otherwise be taken as local and may fall in a clock change.
    const QList<QByteArray> fields = text.split(' ');
    if (fields.size() != 6 || fields.at(5) != "GMT")
        return -1;
    const QDate day = ZnDateLocale::english().toDate(QString::fromLatin1(fields.mid(0, 4).join(' ')),
                                          QStringLiteral("ddd, dd MMM yyyy"));
    const QTime time = QTime::fromString(QString::fromLatin1(fields.at(4)), QStringLiteral("HH:mm:ss"));
    if (!day.isValid() || !time.isValid())
        return -1;
    return std::max<qint64>(0, now.msecsTo(QDateTime(day, time, Qt::UTC)));
}

bool ZnNetworkRetryPolicy::mayPass(const Attempt& attempt) const
{
    if (attempt.error != 0) {
        return isTransientFailure(attempt.error)
               && (attempt.repeatable || !attempt.requestWentOut);
    }
    return attempt.repeatable ? isTransientStatus(attempt.status) : saysNotTaken(attempt.status);
}

int ZnNetworkRetryPolicy::backoffStep(int retry)
{
    const int doublings = std::min(retry - 1, 4);
    return std::min(firstBackoffMs << doublings, longestBackoffMs);
}

int ZnNetworkRetryPolicy::jittered(int step)
{
    return step / 2 + static_cast<int>(QRandomGenerator::global()->bounded(step / 2 + 1));
}
