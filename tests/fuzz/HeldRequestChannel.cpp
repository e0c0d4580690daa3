/*
 * Stands in for the network by holding requests until they are answered from outside, and reports
 * results through finished(). A request waits in the in-flight list until answer() takes it from
 * the front or abort() moves its serial to the list that endAborted() empties. The retry policy is
 * asked before a reply is delivered, and a retried request keeps its place and serial.
 */
#include "HeldRequestChannel.h"

#include "netclient/ZnBodySink.h"

#include <QNetworkReply>

#include <algorithm>

namespace {
// Shared by all channels, so that serials give the order of sending across them.
quint64 lastSerial = 0;
}

ZnNetworkSerial HeldRequestChannel::request(const ZnNetworkRequest& request)
{
    ++m_sent;
    m_inFlight.append({ZnNetworkSerial(++lastSerial), request.isRepeatable(), 1});
    if (request.bodySink())
        m_sinks.insert(lastSerial, request.bodySink());
    return m_inFlight.last().serial;
}

bool HeldRequestChannel::abort(const ZnNetworkSerial& serial)
{
    const auto found = std::find_if(m_inFlight.begin(), m_inFlight.end(),
                                    [&serial](const InFlight& request) { return request.serial == serial; });
    if (found == m_inFlight.end())
        return false;
    m_inFlight.erase(found);
    m_sinks.remove(serial.value());
    m_aborted.append(serial);
    return true;
}

ZnNetworkSerial HeldRequestChannel::earliest() const
{
    return m_inFlight.isEmpty() ? ZnNetworkSerial() : m_inFlight.first().serial;
}

void HeldRequestChannel::answer(int error, int status, const QByteArray& body,
                                const QList<ZnNetworkReply::RawHeader>& headers, bool wentOut)
{
    // A retry uses up this answer without a signal, and the next answer meets the same request
    // again.
    if (m_inFlight.isEmpty() || retries(m_inFlight.first(), error, status, headers, wentOut))
        return;
    // The request leaves both containers before finished() is emitted, since a slot may send or
    // abort requests from inside it.
    const ZnNetworkSerial serial = m_inFlight.takeFirst().serial;
    const std::shared_ptr<const ZnBodySink> sink = m_sinks.take(serial.value());
    // Only a successful 2xx body goes to the sink. An error body stays in the reply, and a failed
    // write reports 0 sunk bytes.
    if (error == 0 && sink && status >= 200 && status < 300) {
        ZnNetworkReply reply(serial, error, status, {}, headers);
        reply.setSunkBytes(sink->write(0, body.constData(), body.size()) ? body.size() : 0);
        emit finished(reply);
        return;
    }
    emit finished(ZnNetworkReply(serial, error, status, body, headers));
}

void HeldRequestChannel::endAborted()
{
    while (!m_aborted.isEmpty())
        emit finished(ZnNetworkReply(m_aborted.takeFirst(), QNetworkReply::OperationCanceledError, 0, {}));
}

// The attempt as the network client's exchange describes it to the policy.
bool HeldRequestChannel::retries(InFlight& request, int error, int status,
                                 const QList<ZnNetworkReply::RawHeader>& headers, bool wentOut)
{
    ZnNetworkRetryPolicy::Attempt attempt;
    attempt.number = request.attempts;
    attempt.error = error;
    attempt.status = status;
    attempt.retryAfter = ZnNetworkReply(request.serial, error, status, {}, headers)
                             .getHeader(QByteArrayLiteral("Retry-After"));
    attempt.repeatable = request.repeatable;
    attempt.requestWentOut = wentOut;
    // Any wait of zero or more means a retry, which happens at once here.
    if (m_policy.waitAfter(attempt) < 0)
        return false;
    ++request.attempts;
    // A repeat counts as sent, so one made after the task's end shows up in the session's check.
    ++m_sent;
    ++m_repeats;
    return true;
}
