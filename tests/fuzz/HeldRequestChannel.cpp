#include "HeldRequestChannel.h"

#include <QNetworkReply>

namespace {
quint64 lastSerial = 0;
}

ZnNetworkSerial HeldRequestChannel::request(const ZnNetworkRequest&)
{
    ++m_sent;
    m_inFlight.append(ZnNetworkSerial(++lastSerial));
    return m_inFlight.last();
}

bool HeldRequestChannel::abort(const ZnNetworkSerial& serial)
{
    if (!m_inFlight.removeOne(serial))
        return false;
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
    emit finished(ZnNetworkReply(m_inFlight.takeFirst(), error, status, body, headers));
}

void HeldRequestChannel::endAborted()
{
    while (!m_aborted.isEmpty())
        emit finished(ZnNetworkReply(m_aborted.takeFirst(), QNetworkReply::OperationCanceledError, 0, {}));
}
