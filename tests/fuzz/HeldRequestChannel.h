#pragma once

#include "netclient/ZnNetworkRetryPolicy.h"
#include "netclient/ZnRequestChannel.h"

#include <QList>
#include <QMap>

#include <memory>

// A channel that holds every request until it is answered, the way a network would end
// it, in the thread that answers; a success's body goes into the request's sink, if any. Serials are unique across channels and grow, so the
// request in flight longest is the one of the lowest serial.
//
// An answer the network client would retry, as its retry policy decides, does not end the
// request: it goes out again at once (the wait is the policy's business, not the engine's)
// and stays in flight under its serial, as the client's own exchange keeps it. Only the
// last attempt's answer reaches the engine.
class HeldRequestChannel final : public ZnRequestChannel
{
    Q_OBJECT

public:
    ZnNetworkSerial request(const ZnNetworkRequest& request) override;
    bool abort(const ZnNetworkSerial& serial) override;

    // The request in flight longest, or an invalid serial.
    ZnNetworkSerial earliest() const;
    // Answers the attempt of the request in flight longest; wentOut false: its connection
    // was never made, so no byte of it reached the service.
    void answer(int error, int status, const QByteArray& body,
                const QList<ZnNetworkReply::RawHeader>& headers, bool wentOut);
    // Ends every aborted request, as the network client does, with OperationCanceledError.
    void endAborted();
    // Attempts sent, first ones and repeats.
    int sentCount() const { return m_sent; }
    int repeatCount() const { return m_repeats; }

private:
    struct InFlight
    {
        ZnNetworkSerial serial;
        bool repeatable = false;
        int attempts = 1;
    };

    bool retries(InFlight& request, int error, int status,
                 const QList<ZnNetworkReply::RawHeader>& headers, bool wentOut);

    const ZnNetworkRetryPolicy m_policy{3};
    QList<InFlight> m_inFlight;
    QList<ZnNetworkSerial> m_aborted;
    QMap<quint64, std::shared_ptr<const ZnBodySink>> m_sinks;
    int m_sent = 0;
    int m_repeats = 0;
};
