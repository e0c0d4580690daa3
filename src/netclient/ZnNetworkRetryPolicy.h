#pragma once

#include <QByteArray>
#include <QDateTime>

// Whether a request goes out again after an attempt that failed in a way that may pass,
// and how long it waits first. What may pass: a connection refused, reset or closed
// before a complete answer, a stalled transfer, and the statuses 429, 502, 503 and 504.
// A TLS failure, a bad answer or any other status is final.
//
// A request that may not be repeated (a commit) goes out again only when none of it left:
// a connection never made. A 429 or 503 also says the service did not take it; a 502 or
// 504 does not, since a gateway may have passed it on before it gave up.
//
// The waits grow from half a second, doubling up to 8 s, each drawn between half and all
// of its step so that clients cut off together do not come back together. A service's
// "Retry-After" (seconds or an HTTP date) replaces the step; one asking for more than 30 s
// makes the answer final.
class ZnNetworkRetryPolicy
{
public:
    static constexpr int firstBackoffMs = 500;
    static constexpr int longestBackoffMs = 8000;
    static constexpr int longestRetryAfterMs = 30000;

    struct Attempt
    {
        int number = 1;            // 1 for the first
        int error = 0;             // QNetworkReply::NetworkError; 0: an answer came
        int status = 0;
        QByteArray retryAfter;     // of the answer; empty when it has none
        bool repeatable = false;   // the request's own
        bool requestWentOut = true;
    };

    explicit ZnNetworkRetryPolicy(int retries);

    int retries() const { return m_retries; }
    // Milliseconds to wait before the next attempt; -1 when this attempt's outcome is final.
    int waitAfter(const Attempt& attempt,
                  const QDateTime& now = QDateTime::currentDateTimeUtc()) const;

    // Milliseconds a "Retry-After" value asks for; -1 when it says nothing readable.
    static qint64 retryAfterMs(const QByteArray& value, const QDateTime& now);

private:
    bool mayPass(const Attempt& attempt) const;
    static int backoffStep(int retry);
    static int jittered(int step);

    const int m_retries;
};
