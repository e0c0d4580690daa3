#pragma once

#include "netclient/ZnRequestChannel.h"

#include <memory>

class ZnNetworkChannel;
class ZnNetworkThread;

// Sends requests over HTTP/1.1 or HTTPS and reports each one's end with exactly one
// finished(). The object may live in any thread and request()/abort() may be called from
// any one thread; the transfers run in the library's shared network thread, and
// finished() is emitted from there, never inside request(). Receivers connect with the
// automatic or queued type; a manager must not be deleted from a receiver connected
// directly, since that runs in the network thread. All managers share one pool of
// keep-alive connections, TLS sessions and resolved addresses: a new connection to a
// service resumes the session of an earlier one.
//
// A request that fails in a way that may pass (a connection refused, reset or closed
// before a complete answer, a stall, or 429, 502, 503, 504) goes out again after a
// growing wait, as ZnNetworkRetryPolicy says, and its finished() comes once, after the
// last attempt; a POST only when setRepeatable() says the service takes a repeat, or
// when none of it went out. abort() ends a wait at once.
//
// An HTTP status, whatever it is, is an answer: the reply carries it with error 0. Only
// a failed transfer carries an error (QNetworkReply::NetworkError), among them
// TimeoutError when no byte moved for the transfer timeout or fewer than 1 KiB a second
// moved over a whole timeout, OperationCanceledError after abort(),
// ProtocolInvalidOperationError for a request refused before sending (a header name that
// is no token, CR, LF or NUL in a header value, or a Content-Length that disagrees with
// the body), and ProtocolFailure for a reply body longer than its request's limit
// (ZnNetworkRequest::setReplyLimit, 64 MiB by default). Redirects are not followed;
// bodies are not decoded. A proxy the host set for Qt is used; otherwise the
// https_proxy, http_proxy and no_proxy environment applies.
//
// Library settings, read when a manager is created (files once per process):
//   ZNTRANSFER_CA_FILE       PEM file of extra trusted CAs (the system roots stay trusted)
//   ZNTRANSFER_TIMEOUT_MS    transfer inactivity timeout, default 60000
//   ZNTRANSFER_RETRIES       attempts after the first for a failure that may pass, default
//                            3; 0 makes none
//   SSL_CERT_FILE            the system's roots, where not in libcurl's default bundle
class ZnNetworkManager : public ZnRequestChannel
{
    Q_OBJECT

public:
    explicit ZnNetworkManager(QObject* parent = nullptr);
    // Aborts every request in flight; no finished() is emitted for them afterwards.
    ~ZnNetworkManager() override;

    ZnNetworkSerial request(const ZnNetworkRequest& request) override;
    // Cancels a request of this manager.
    bool abort(const ZnNetworkSerial& serial) override;

    // Applies to requests sent afterwards; 0 or less means no timeout.
    void setTransferTimeout(int milliseconds);
    int transferTimeout() const;

private:
    void shutDownChannel();

    std::shared_ptr<ZnNetworkThread> m_thread;
    // Lives in m_thread; deleted there.
    ZnNetworkChannel* m_channel;
};
