#pragma once

#include "netclient/ZnNetworkReply.h"
#include "netclient/ZnNetworkRetryPolicy.h"
#include "netclient/ZnNetworkSerial.h"
#include "netclient/ZnNetworkSettings.h"
#include "netclient/ZnNetworkWireRequest.h"

#include <QElapsedTimer>
#include <QObject>
#include <QTimer>

class ZnNetworkPool;
class ZnNetworkTransfer;

// One request from its sending to its final outcome: the attempts on the wire and the
// waits between them, as the retry policy allows. Whoever sent it sees one reply, after
// more time. Lives in the network thread and reports its end once.
class ZnNetworkExchange final : public QObject
{
    Q_OBJECT

public:
    ZnNetworkExchange(ZnNetworkSerial serial, const ZnNetworkWireRequest& wire,
                      const ZnNetworkSettings& settings, int inactivityTimeout,
                      qint64 replyLimit, ZnNetworkPool* pool, QObject* parent);

    ZnNetworkSerial serial() const { return m_serial; }

    // finished() may be emitted inside start() and abort().
    void start();
    // Ends the exchange with OperationCanceledError, during a wait as well.
    void abort();
    ZnNetworkReply result() const { return m_result; }

signals:
    void finished(ZnNetworkExchange* exchange);

private:
    void attempt();
    void onAttemptFinished(ZnNetworkTransfer* transfer);
    ZnNetworkRetryPolicy::Attempt attemptOf(const ZnNetworkTransfer& transfer,
                                            const ZnNetworkReply& reply) const;
    void end(const ZnNetworkReply& reply);

    const ZnNetworkSerial m_serial;
    const ZnNetworkWireRequest m_wire;
    const ZnNetworkSettings m_settings;
    const int m_inactivityTimeout;
    const qint64 m_replyLimit;
    ZnNetworkPool* const m_pool;
    const ZnNetworkRetryPolicy m_policy;
    ZnNetworkTransfer* m_transfer = nullptr;
    QTimer m_wait;
    int m_attempts = 0;
    QElapsedTimer m_attemptClock;
    bool m_ended = false;
    ZnNetworkReply m_result;
};
