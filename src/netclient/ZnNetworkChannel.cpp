#include "netclient/ZnNetworkChannel.h"

#include "netclient/ZnNetworkManager.h"
#include "netclient/ZnNetworkExchange.h"
#include "netclient/ZnNetworkWireRequest.h"

#include <QMutexLocker>
#include <QNetworkReply>

ZnNetworkChannel::ZnNetworkChannel(ZnNetworkManager* frontend, ZnNetworkPool* pool,
                                   const ZnNetworkSettings& settings)
    : m_frontend(frontend)
    , m_settings(settings)
    , m_transferTimeout(settings.transferTimeout())
    , m_pool(pool)
{
}

ZnNetworkChannel::~ZnNetworkChannel()
{
    shutDown();
}

void ZnNetworkChannel::send(ZnNetworkSerial serial, const ZnNetworkRequest& request)
{
    {
        QMutexLocker locker(&m_lock);
        m_inFlight.insert(serial.value());
    }
    QMetaObject::invokeMethod(
        this, [this, serial, request] { start(serial, request); }, Qt::QueuedConnection);
}

// Queued calls from one thread run in order, so the stop never overtakes its start.
bool ZnNetworkChannel::cancel(ZnNetworkSerial serial)
{
    {
        QMutexLocker locker(&m_lock);
        if (!m_inFlight.contains(serial.value()))
            return false;
    }
    QMetaObject::invokeMethod(this, [this, serial] { stop(serial); }, Qt::QueuedConnection);
    return true;
}

void ZnNetworkChannel::detach()
{
    QMutexLocker locker(&m_lock);
    m_frontend = nullptr;
    m_inFlight.clear();
}

// The finished exchanges waiting for deletion go too: nothing of the manager is left.
void ZnNetworkChannel::shutDown()
{
    qDeleteAll(findChildren<ZnNetworkExchange*>(QString(), Qt::FindDirectChildrenOnly));
    m_exchanges.clear();
}

// Network thread.
void ZnNetworkChannel::start(ZnNetworkSerial serial, const ZnNetworkRequest& request)
{
    const ZnNetworkWireRequest wire(request);
    if (!wire.isSendable()) {
        ZnNetworkReply refused(serial, QNetworkReply::ProtocolInvalidOperationError, 0, {});
        refused.setErrorString(QStringLiteral("the request was refused before sending: its "
                                              "method, URL or a header cannot go out as given"));
        deliver(refused);
        return;
    }
    auto* exchange = new ZnNetworkExchange(serial, wire, m_settings, m_transferTimeout,
                                           replyLimitOf(request), m_pool, this);
    connect(exchange, &ZnNetworkExchange::finished, this, &ZnNetworkChannel::onExchangeFinished);
    m_exchanges.insert(serial.value(), exchange);
    exchange->start();
}

// Network thread.
void ZnNetworkChannel::stop(ZnNetworkSerial serial)
{
    if (ZnNetworkExchange* exchange = m_exchanges.value(serial.value()))
        exchange->abort();
}

// Network thread; may run inside start(), stop() or the pool's report, so the exchange
// is only deleted later.
void ZnNetworkChannel::onExchangeFinished(ZnNetworkExchange* exchange)
{
    m_exchanges.remove(exchange->serial().value());
    deliver(exchange->result());
    exchange->deleteLater();
}

// Network thread. Emitting under the lock is what lets detach() wait for a delivery in
// progress; the engine's queued connection keeps the emission short.
void ZnNetworkChannel::deliver(const ZnNetworkReply& reply)
{
    QMutexLocker locker(&m_lock);
    m_inFlight.remove(reply.getSerial().value());
    if (m_frontend)
        emit m_frontend->finished(reply);
}

qint64 ZnNetworkChannel::replyLimitOf(const ZnNetworkRequest& request) const
{
    const qint64 limit = request.replyLimit() > 0 ? request.replyLimit() : DefaultReplyLimit;
    return qMin(limit, LargestReplyLimit);
}
