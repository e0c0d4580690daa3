#include "HeldRequestChannel.h"

#include "netclient/ZnBodySink.h"

#include <QNetworkReply>

namespace {
quint64 lastSerial = 0;
}

ZnNetworkSerial HeldRequestChannel::request(const ZnNetworkRequest& request)
{
    ++m_sent;
    m_inFlight.append(ZnNetworkSerial(++lastSerial));
    if (request.bodySink())
        m_sinks.insert(lastSerial, request.bodySink());
    return m_inFlight.last();
}

bool HeldRequestChannel::abort(const ZnNetworkSerial& serial)
{
    if (!m_inFlight.removeOne(serial))
        return false;
    m_sinks.remove(serial.value());
    m_aborted.append(serial);
    return true;
}

ZnNetworkSerial HeldRequestChannel::earliest() const
{
    return m_inFlight.isEmpty() ? ZnNetworkSerial() : m_inFlight.first();
}

void HeldRequestChannel::answer(int error, int status, const QByteArray& body,
                                const QList<ZnNetworkReply::RawHeader>& headers)
{
    if (m_inFlight.isEmpty())
        return;
    const ZnNetworkSerial serial = m_inFlight.takeFirst();
    const std::shared_ptr<const ZnBodySink> sink = m_sinks.take(serial.value());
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
