#pragma once

#include <QByteArray>
#include <QString>

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

typedef struct ssl_ctx_st SSL_CTX;

// A fast loopback HTTP/1.1 server for the client benchmarks, plain or TLS: a POST or PUT
// swallows its body and answers 200 with no body, a GET serves the bytes given, whole or
// the one range asked for. A thread per connection reads and writes in 1 MiB pieces, so
// the server is never what holds a client back (POSIX only).
class BlobServer
{
public:
    // Without a certificate the server speaks plain HTTP.
    BlobServer(const QByteArray& served, const QString& certificate, const QString& key);
    ~BlobServer();
    BlobServer(const BlobServer&) = delete;
    BlobServer& operator=(const BlobServer&) = delete;

    bool isListening() const { return m_port != 0; }
    quint16 port() const { return m_port; }
    // Hangs up on every client: the next request of each comes on a new connection, served
    // by a thread of its own, wherever the system places that.
    void closeConnections();

private:
    class Connection;

    void acceptLoop();
    void serve(int socket);

    const QByteArray m_served;
    SSL_CTX* m_tls = nullptr;
    int m_listener = -1;
    quint16 m_port = 0;
    std::atomic<bool> m_stopping{false};
    std::thread m_acceptor;
    std::mutex m_lock;
    std::vector<std::thread> m_connections;
    std::vector<int> m_sockets;
};
