#pragma once

#include <QObject>
#include <QSet>
#include <QTimer>

#include <curl/curl.h>

class ZnNetworkTransfer;

// libcurl's multi handle of the network thread. Every manager's transfers share its
// connection cache, and through its share handle the TLS sessions and the resolved
// addresses: the requests of a task go out on one keep-alive connection after one full
// handshake, and a new connection to the same service (a commit's own) resumes that
// session.
//
// Qt's event loop drives libcurl: libcurl names each socket to watch, and a notifier per
// direction wakes it; it names the one timeout it needs, and a single-shot timer wakes it.
// Each transfer libcurl reports done is taken out and completed once, right there.
// Created, used and deleted in the network thread only, so the share needs no locks.
class ZnNetworkPool final : public QObject
{
    Q_OBJECT

public:
    explicit ZnNetworkPool(QObject* parent = nullptr);
    ~ZnNetworkPool() override;

    // What every transfer of the pool shares besides connections; null if libcurl has none.
    CURLSH* share() const { return m_share; }
    // False when libcurl refuses the transfer.
    bool add(ZnNetworkTransfer* transfer);
    // Takes a transfer out unfinished; libcurl will report nothing more of it.
    void remove(ZnNetworkTransfer* transfer);

private:
    class SocketWatch;

    static int onSocket(CURL* easy, curl_socket_t socket, int what, void* pool,
                        void* watch);
    static int onTimer(CURLM* multi, long timeoutMs, void* pool);
    void watch(curl_socket_t socket, int what, SocketWatch* watch);
    void act(curl_socket_t socket, int events);
    void completeDone();
    void failAll();

    CURLM* const m_multi;
    CURLSH* const m_share;
    bool m_usable = false;
    QSet<ZnNetworkTransfer*> m_transfers;
    QTimer m_timer;
};
