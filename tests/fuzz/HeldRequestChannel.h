#pragma once

#include "netclient/ZnRequestChannel.h"

#include <QList>
#include <QMap>

#include <memory>

// A channel that holds every request until it is answered, the way a network would end
// it, in the thread that answers; a success's body goes into the request's sink, if any. Serials are unique across channels and grow, so the
// request in flight longest is the one of the lowest serial.
class HeldRequestChannel final : public ZnRequestChannel
{
    Q_OBJECT

public:
    ZnNetworkSerial request(const ZnNetworkRequest& request) override;
    bool abort(const ZnNetworkSerial& serial) override;

    // The request in flight longest, or an invalid serial.
    ZnNetworkSerial earliest() const;
    // Ends the request in flight longest.
    void answer(int error, int status, const QByteArray& body,
                const QList<ZnNetworkReply::RawHeader>& headers);
    // Ends every aborted request, as the network client does, with OperationCanceledError.
    void endAborted();
    int sentCount() const { return m_sent; }

private:
    QList<ZnNetworkSerial> m_inFlight;
    QList<ZnNetworkSerial> m_aborted;
    QMap<quint64, std::shared_ptr<const ZnBodySink>> m_sinks;
    int m_sent = 0;
};
