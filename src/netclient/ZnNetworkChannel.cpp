#include "netclient/ZnNetworkChannel.h"

#include "netclient/ZnNetworkManager.h"
#include "netclient/ZnNetworkTransfer.h"
#include "netclient/ZnNetworkWireRequest.h"

#include <QMutexLocker>
#include <QNetworkAccessManager>
#include <QNetworkReply>

ZnNetworkChannel::ZnNetworkChannel(ZnNetworkManager* frontend,
                                   const ZnNetworkSettings& settings)
    : m_frontend(frontend)
    , m_settings(settings)
    , m_transferTimeout(settings.transferTimeout())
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

void ZnNetworkChannel::shutDown()
{
    // Transfers first, the finished ones waiting for deletion too: their replies belong to
    // the access manager.
    qDeleteAll(findChildren<ZnNetworkTransfer*>(QString(), Qt::FindDirectChildrenOnly));
    m_transfers.clear();
    delete m_access;
    m_access = nullptr;
}

// Network thread.
void ZnNetworkChannel::start(ZnNetworkSerial serial, const ZnNetworkRequest& request)
{
    const ZnNetworkWireRequest wire(request, m_settings);
    if (!wire.isSendable()) {
        deliver(ZnNetworkReply(serial, QNetworkReply::ProtocolInvalidOperationError, 0, {}));
        return;
    }
    QNetworkReply* reply = wire.carriesBody()
                               ? access()->sendCustomRequest(wire.request(), wire.verb(),
                                                             wire.body())
                               : access()->sendCustomRequest(wire.request(), wire.verb());
    const qint64 limit = request.replyLimit() > 0 ? request.replyLimit() : DefaultReplyLimit;
    auto* transfer = new ZnNetworkTransfer(serial, reply, m_transferTimeout, limit, this);
    connect(transfer, &ZnNetworkTransfer::finished, this, &ZnNetworkChannel::onTransferFinished);
    m_transfers.insert(serial.value(), transfer);
}

// Network thread.
void ZnNetworkChannel::stop(ZnNetworkSerial serial)
{
    if (ZnNetworkTransfer* transfer = m_transfers.value(serial.value()))
        transfer->abort();
}

// Network thread; may run inside stop(), so the transfer is only deleted later.
void ZnNetworkChannel::onTransferFinished(ZnNetworkTransfer* transfer)
{
    m_transfers.remove(transfer->serial().value());
    deliver(transfer->result());
    transfer->deleteLater();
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

// Network thread: the access manager must be created in the thread that uses it.
QNetworkAccessManager* ZnNetworkChannel::access()
{
    if (!m_access)
        m_access = new QNetworkAccessManager(this);
    return m_access;
}
