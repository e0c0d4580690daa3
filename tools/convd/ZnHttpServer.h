#pragma once

#include "ZnHttpRequest.h"
#include "ZnHttpResponse.h"
#include "ZnLoopWakeup.h"

#include <QByteArray>
#include <QString>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <unordered_set>
#include <vector>

#include <microhttpd.h>

// An HTTP/1.1 server on one event loop (libmicrohttpd with epoll, on a thread of its own),
// so that idle and slow connections cost a socket and a little memory each, never a
// thread. What one connection may take is bounded: the memory its request head may use,
// how long a request head may take to arrive, how long it may sit without a byte moving,
// and how many connections there are, in all and from one address. The service decides
// the rest through its handlers: whether a request may go on once its head is in (before
// any of its body is read), what to answer once its body is whole, and whether to hold
// it. Held requests wait without a thread until their condition holds or their deadline
// passes; at most maxHeld wait at once.
class ZnHttpServer
{
public:
    struct Settings
    {
        QString address;
        quint16 port = 0;
        QByteArray tlsCertificate;  // PEM; both given: HTTPS
        QByteArray tlsKey;
        int idleSeconds = 1;         // a connection without a byte moving is closed
        int headerTimeoutMs = 5000;  // from its accept or its previous reply to the end of a request's head
        size_t headerMemory = 64 * 1024;
        unsigned maxConnections = 4096;
        unsigned maxConnectionsPerAddress = 112;
        int maxHeld = 32;
    };
    struct Handlers
    {
        // A connection was accepted; false when its address holds too many already.
        std::function<bool(const QString& address)> connectionOpened;
        std::function<void(const QString& address)> connectionClosed;
        // The head is in, no body byte is read; false answers the request with the response.
        std::function<bool(ZnHttpRequest& request, ZnHttpResponse& response)> admit;
        // The body is in: answer, or ask to hold the request.
        std::function<void(ZnHttpRequest& request, ZnHttpResponse& response)> handle;
        // An admitted request ended before it was handled: its body never arrived whole.
        std::function<void(const ZnHttpRequest& request)> abandoned;
        // The answer is on its way.
        std::function<void(const ZnHttpRequest& request, const ZnHttpResponse& response, qint64 elapsedMs)> answered;
    };

    ZnHttpServer(const Settings& settings, const Handlers& handlers);
    ~ZnHttpServer();
    ZnHttpServer(const ZnHttpServer&) = delete;
    ZnHttpServer& operator=(const ZnHttpServer&) = delete;

    bool start(QString* error);
    // Answers every held request, closes every connection and waits for the threads.
    void stop();
    quint16 port() const { return m_port; }
    // Something a held request may wait for has changed. Safe to call from any thread.
    void wake();

private:
    struct Connection;
    struct Exchange;
    struct Held
    {
        MHD_Connection* connection;
        Exchange* exchange;
        ZnHttpResponse::Hold hold;
    };

    qintptr listen(QString* error);
    void runLoop();
    void serveOnce();
    int waitMs() const;
    void cutSlowHeads();
    void runHolds();
    bool holdIfAllowed(MHD_Connection* connection, Exchange* exchange, const ZnHttpResponse::Hold& hold);
    void resumeAllHeld();

    MHD_Result onRequest(MHD_Connection* connection, const char* url, const char* method, const char* uploadData,
                  size_t* uploadDataSize, void** requestContext);
    MHD_Result beginExchange(MHD_Connection* connection, const char* url, const char* method, Exchange* exchange);
    MHD_Result answer(MHD_Connection* connection, Exchange* exchange);
    MHD_Result queue(MHD_Connection* connection, Exchange* exchange, const ZnHttpResponse& response);
    static MHD_Response* makeReply(const ZnHttpResponse& response);
    void onRequestEnded(MHD_Connection* connection, void** requestContext, bool completed);
    void onConnection(MHD_Connection* connection, void** socketContext, bool started);

    static MHD_Result accessCallback(void* server, MHD_Connection* connection, const char* url, const char* method,
                              const char* version, const char* uploadData, size_t* uploadDataSize,
                              void** requestContext);
    static void completedCallback(void* server, MHD_Connection* connection, void** requestContext,
                                  MHD_RequestTerminationCode why);
    static void connectionCallback(void* server, MHD_Connection* connection, void** socketContext,
                                   MHD_ConnectionNotificationCode what);

    const Settings m_settings;
    const Handlers m_handlers;
    MHD_Daemon* m_daemon = nullptr;
    quint16 m_port = 0;

    // The loop thread's own.
    std::thread m_loop;
    std::atomic<bool> m_quit{false};
    std::unordered_set<Connection*> m_awaitingHead;
    // Woken by the other threads: a held connection was resumed, or the loop is to end.
    ZnLoopWakeup m_wakeup;

    std::thread m_holds;
    std::mutex m_holdMutex;
    std::condition_variable m_holdChanged;
    std::vector<Held> m_held;  // guarded by m_holdMutex, as are the two below
    bool m_changed = false;
    bool m_stopping = false;
};
