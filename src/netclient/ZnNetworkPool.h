#pragma once

#include <QObject>
#include <QTimer>

#include <curl/curl.h>

class ZnNetworkTransfer;

// libcurl's multi handle of the network thread. Every manager's transfers share its
// connection cache and TLS session cache, so the requests of a task go out on one
// keep-alive connection after one handshake.
//
// Qt's event loop drives libcurl: libcurl names each socket to watch, and a notifier per
// direction wakes it; it names the one timeout it needs, and a single-shot timer wakes it.
// Each transfer libcurl reports done is taken out and completed once, right there.
// Lives in the network thread and is used from it only.
class ZnNetworkPool final : public QObject
{
    Q_OBJECT

public:
    explicit ZnNetworkPool(QObject* parent = nullptr);
    ~ZnNetworkPool() override;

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

    CURLM* const m_multi;
    QTimer m_timer;
};
