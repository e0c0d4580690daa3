#include "netclient/ZnNetworkExchange.h"

#include "netclient/ZnNetworkTransfer.h"

#include <QLoggingCategory>
#include <QNetworkReply>
#include <QUrl>

namespace {

// Off by default; a host turns it on to show what the module asks of the service. Only the
// method, path, status and time: no header, no query, so never a key or a signature.
Q_LOGGING_CATEGORY(requestLog, "zntransfer.requests", QtWarningMsg)

} // namespace

ZnNetworkExchange::ZnNetworkExchange(ZnNetworkSerial serial, const ZnNetworkWireRequest& wire,
                                     const ZnNetworkSettings& settings, int inactivityTimeout,
                                     qint64 replyLimit, ZnNetworkPool* pool, QObject* parent)
    : QObject(parent)
    , m_serial(serial)
    , m_wire(wire)
    , m_settings(settings)
    , m_inactivityTimeout(inactivityTimeout)
    , m_replyLimit(replyLimit)
    , m_pool(pool)
    , m_policy(settings.retries())
    , m_wait(this)
{
    m_wait.setSingleShot(true);
    // A coarse timer may wake 5 % early, before the time a service asked for.
    m_wait.setTimerType(Qt::PreciseTimer);
    connect(&m_wait, &QTimer::timeout, this, &ZnNetworkExchange::attempt);
}

void ZnNetworkExchange::start()
{
    attempt();
}

void ZnNetworkExchange::abort()
{
    if (m_transfer) {
        m_transfer->abort();
        return;
    }
    m_wait.stop();
    ZnNetworkReply cancelled(m_serial, QNetworkReply::OperationCanceledError, 0, {});
    cancelled.setErrorString(QStringLiteral("cancelled"));
    end(cancelled);
}

// The same request each time: a repeated block names the same part at the same offset.
void ZnNetworkExchange::attempt()
{
    ++m_attempts;
    m_attemptClock.start();
    m_transfer = new ZnNetworkTransfer(m_serial, m_wire, m_settings, m_inactivityTimeout,
                                       m_replyLimit, m_pool, this);
    connect(m_transfer, &ZnNetworkTransfer::finished, this,
            &ZnNetworkExchange::onAttemptFinished);
    m_transfer->start();
}

// May run inside the pool's report, so the transfer is only deleted later.
void ZnNetworkExchange::onAttemptFinished(ZnNetworkTransfer* transfer)
{
    m_transfer = nullptr;
    transfer->deleteLater();
    ZnNetworkReply reply = transfer->result();
    qCInfo(requestLog).noquote() << m_wire.verb() << QUrl(QString::fromLatin1(m_wire.url())).path(QUrl::FullyEncoded)
                                 << reply.getHTTPStatusCode() << m_attemptClock.elapsed() << "ms";
    const int wait = reply.getError() == QNetworkReply::OperationCanceledError || reply.sinkFailed()
                         ? -1
                         : m_policy.waitAfter(attemptOf(*transfer, reply));
    if (wait >= 0) {
        m_wait.start(wait);
        return;
    }
    if (reply.getError() != 0 && m_attempts > 1) {
        reply.setErrorString(QStringLiteral("%1 (gave up after %2 attempts)")
                                 .arg(reply.getErrorString())
                                 .arg(m_attempts));
    }
    end(reply);
}

ZnNetworkRetryPolicy::Attempt ZnNetworkExchange::attemptOf(const ZnNetworkTransfer& transfer,
                                                           const ZnNetworkReply& reply) const
{
    ZnNetworkRetryPolicy::Attempt attempt;
    attempt.number = m_attempts;
    attempt.error = reply.getError();
    attempt.status = reply.getHTTPStatusCode();
    attempt.retryAfter = reply.getHeader(QByteArrayLiteral("Retry-After"));
    attempt.repeatable = m_wire.isRepeatable();
    attempt.requestWentOut = transfer.requestWentOut();
    return attempt;
}

void ZnNetworkExchange::end(const ZnNetworkReply& reply)
{
    if (m_ended)
        return;
    m_ended = true;
    m_result = reply;
    emit finished(this);
}
