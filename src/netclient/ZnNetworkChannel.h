#pragma once

#include "netclient/ZnNetworkRequest.h"
#include "netclient/ZnNetworkReply.h"
#include "netclient/ZnNetworkSerial.h"
#include "netclient/ZnNetworkSettings.h"

#include <QHash>
#include <QRecursiveMutex>
#include <QObject>
#include <QSet>

#include <atomic>

class ZnNetworkManager;
class ZnNetworkPool;
class ZnNetworkExchange;

// The network-thread side of one manager: owns its requests in flight, each an exchange
// of one or more attempts in the thread's shared pool. Work arrives only as queued calls; replies leave through the
// manager's finished(), emitted under the lock that detach() takes, so a manager being
// destroyed is never signalled.
class ZnNetworkChannel final : public QObject
{
    Q_OBJECT

public:
    // What a reply may bring when its request sets no limit: no service can make the
    // host's process allocate without bound.
    static constexpr qint64 DefaultReplyLimit = 64 * 1024 * 1024;
    // What a reply may bring whatever its request says: one byte array holds it.
    static constexpr qint64 LargestReplyLimit = 1024 * 1024 * 1024;

    ZnNetworkChannel(ZnNetworkManager* frontend, ZnNetworkPool* pool,
                     const ZnNetworkSettings& settings);
    ~ZnNetworkChannel() override;

    // Any thread.
    void send(ZnNetworkSerial serial, const ZnNetworkRequest& request);
    bool cancel(ZnNetworkSerial serial);
    void setTransferTimeout(int milliseconds) { m_transferTimeout = milliseconds; }
    int transferTimeout() const { return m_transferTimeout; }
    // Once it returns, finished() is not emitted on the frontend any more.
    void detach();

    // Network thread: drops every request, reporting nothing.
    void shutDown();

private:
    void start(ZnNetworkSerial serial, const ZnNetworkRequest& request);
    void stop(ZnNetworkSerial serial);
    void onExchangeFinished(ZnNetworkExchange* exchange);
    void deliver(const ZnNetworkReply& reply);
    qint64 replyLimitOf(const ZnNetworkRequest& request) const;

    // Any thread; guarded by m_lock. Recursive, so that a receiver connected directly may
    // send or abort from inside finished().
    QRecursiveMutex m_lock;
    ZnNetworkManager* m_frontend;
    QSet<quint64> m_inFlight;

    // Any thread; immutable or atomic.
    const ZnNetworkSettings m_settings;
    std::atomic<int> m_transferTimeout;

    // Network thread only.
    ZnNetworkPool* const m_pool;
    QHash<quint64, ZnNetworkExchange*> m_exchanges;
};
