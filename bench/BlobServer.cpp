/*
 * Accepts loopback connections on one thread and answers each on a thread of its own until the
 * peer hangs up or a read or write fails. The constructor opens the listener and starts accepting;
 * any failure there leaves the port at 0, which is what isListening() tests. Sockets and threads
 * are listed under m_lock, so that another thread can shut a connection down and wake its blocked
 * read. The descriptors stay open until the destructor has joined every thread that uses them.
 */
#include "BlobServer.h"

#include <QFile>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstring>

namespace {

constexpr size_t pieceSize = 1024 * 1024;

int listenOnLoopback(quint16* port)
{
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    // The port in address is still zero, so the system picks a free one at bind, and getsockname()
    // reads back which it was.
    if (::bind(listener, reinterpret_cast<sockaddr*>(&address), length) != 0
        || ::listen(listener, 16) != 0
        || ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        ::close(listener);
        return -1;
    }
    *port = ntohs(address.sin_port);
    return listener;
}

SSL_CTX* serverTls(const QString& certificate, const QString& key)
{
    SSL_CTX* tls = SSL_CTX_new(TLS_server_method());
    if (SSL_CTX_use_certificate_chain_file(tls, QFile::encodeName(certificate).constData()) != 1
        || SSL_CTX_use_PrivateKey_file(tls, QFile::encodeName(key).constData(), SSL_FILETYPE_PEM)
               != 1) {
        SSL_CTX_free(tls);
        return nullptr;
    }
    return tls;
}

// The name must be given in lower case, since the line's own name is lowered before the
// comparison. The first match wins, and trimming also removes the carriage return that splitting
// at the newline leaves. A missing header gives an empty array.
QByteArray headerValue(const QByteArray& head, const QByteArray& name)
{
    for (const QByteArray& line : head.split('\n')) {
        const int colon = line.indexOf(':');
        if (colon > 0 && line.left(colon).trimmed().toLower() == name)
            return line.mid(colon + 1).trimmed();
    }
    return QByteArray();
}

} // namespace

// One client connection: blocking reads and writes, through TLS when the server has it.
class BlobServer::Connection
{
public:
    Connection(int socket, SSL_CTX* tls)
        : m_socket(socket)
        , m_buffer(pieceSize)
    {
        if (!tls)
            return;
        m_ssl = SSL_new(tls);
        SSL_set_fd(m_ssl, socket);
        // The handshake blocks, but on the connection's own thread, so a slow client does not keep
        // others from being accepted.
        m_open = SSL_accept(m_ssl) == 1;
    }
    // Frees the TLS state alone: the descriptor belongs to the server, which may still want to
    // shut it down.
    ~Connection()
    {
        if (m_ssl)
            SSL_free(m_ssl);
    }

    bool isOpen() const { return m_open; }

    // The head of the next request, up to its blank line; empty when the peer is gone.
    QByteArray readHead()
    {
        for (;;) {
            const int end = m_pending.indexOf("\r\n\r\n");
            if (end >= 0) {
                const QByteArray head = m_pending.left(end);
                // What follows the blank line stays in m_pending, because one read may already
                // have brought part of the body or the next request.
                m_pending.remove(0, end + 4);
                return head;
            }
            if (!fill())
                return QByteArray();
        }
    }

    bool discard(qint64 length)
    {
        // Body bytes that came in with the head are taken first. With a length of 3,000,000 and
        // 500 bytes pending, 2,999,500 are left to receive. Each read is capped at what is left,
        // so it cannot swallow the start of the next request.
        const qint64 buffered = qMin<qint64>(length, m_pending.size());
        m_pending.remove(0, static_cast<int>(buffered));
        for (qint64 left = length - buffered; left > 0;) {
            const long got = receive(m_buffer.data(), static_cast<size_t>(qMin<qint64>(left, pieceSize)));
            if (got <= 0)
                return false;
            left -= got;
        }
        return true;
    }

    bool write(const char* data, size_t length)
    {
        while (length > 0) {
            // A send may take less than it was offered, so the loop advances by what was sent. The
            // cap also keeps the length within the int that SSL_write takes.
            const size_t piece = qMin(length, pieceSize);
            const long sent = m_ssl ? SSL_write(m_ssl, data, static_cast<int>(piece))
                                    : ::send(m_socket, data, piece, MSG_NOSIGNAL);
            if (sent <= 0)
                return false;
            data += sent;
            length -= static_cast<size_t>(sent);
        }
        return true;
    }
    bool write(const QByteArray& bytes) { return write(bytes.constData(), static_cast<size_t>(bytes.size())); }

private:
    bool fill()
    {
        const long got = receive(m_buffer.data(), m_buffer.size());
        if (got <= 0)
            return false;
        m_pending.append(m_buffer.data(), static_cast<int>(got));
        return true;
    }

    long receive(char* data, size_t length)
    {
        return m_ssl ? SSL_read(m_ssl, data, static_cast<int>(qMin<size_t>(length, INT_MAX)))
                     : ::recv(m_socket, data, length, 0);
    }

    const int m_socket;
    SSL* m_ssl = nullptr;
    bool m_open = true;
    std::vector<char> m_buffer;
    QByteArray m_pending;
};

BlobServer::BlobServer(const QByteArray& served, const QString& certificate, const QString& key)
    : m_served(served)
{
    // A certificate that cannot be loaded ends construction before anything listens, rather than
    // falling back to plain HTTP.
    if (!certificate.isEmpty() && !(m_tls = serverTls(certificate, key)))
        return;
    m_listener = listenOnLoopback(&m_port);
    if (m_listener < 0) {
        m_port = 0;
        return;
    }
    m_acceptor = std::thread([this] { acceptLoop(); });
}

BlobServer::~BlobServer()
{
    m_stopping = true;
    if (m_listener >= 0)
        ::shutdown(m_listener, SHUT_RDWR);
    // Once the acceptor is joined no socket or thread can be added, so the lists walked below are
    // complete.
    if (m_acceptor.joinable())
        m_acceptor.join();
    {
        std::lock_guard<std::mutex> lock(m_lock);
        for (const int socket : m_sockets)
            ::shutdown(socket, SHUT_RDWR);
    }
    // The shutdown above makes blocked reads return, which lets these joins end. The lock is not
    // held while waiting.
    for (std::thread& connection : m_connections)
        connection.join();
    // Closed after the joins, because the system may hand a closed number to another file while a
    // thread still uses it.
    for (const int socket : m_sockets)
        ::close(socket);
    if (m_listener >= 0)
        ::close(m_listener);
    SSL_CTX_free(m_tls);
}

void BlobServer::closeConnections()
{
    std::lock_guard<std::mutex> lock(m_lock);
    for (const int socket : m_sockets)
        ::shutdown(socket, SHUT_RDWR);
}

void BlobServer::acceptLoop()
{
    while (!m_stopping) {
        const int socket = ::accept(m_listener, nullptr, nullptr);
        if (socket < 0)
            return;
        const int on = 1;
        ::setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
        // Socket and thread are added under one lock, so closeConnections() does not walk the list
        // while it grows.
        std::lock_guard<std::mutex> lock(m_lock);
        m_sockets.push_back(socket);
        m_connections.emplace_back([this, socket] { serve(socket); });
    }
}

void BlobServer::serve(int socket)
{
    // TLS writes go through write(), which raises SIGPIPE on a connection the server has
    // hung up on itself; this thread takes the error instead.
    sigset_t brokenPipe;
    sigemptyset(&brokenPipe);
    sigaddset(&brokenPipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &brokenPipe, nullptr);
    Connection connection(socket, m_tls);
    while (connection.isOpen()) {
        const QByteArray head = connection.readHead();
        if (head.isEmpty())
            break;
        const QByteArray method = head.left(head.indexOf(' '));
        if (method == "POST" || method == "PUT") {
            if (headerValue(head, "expect").toLower() == "100-continue")
                connection.write(QByteArrayLiteral("HTTP/1.1 100 Continue\r\n\r\n"));
            // A request without Content-Length yields 0, so nothing is discarded and the answer
            // goes out at once.
            if (!connection.discard(headerValue(head, "content-length").toLongLong())
                || !connection.write(QByteArrayLiteral("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n")))
                break;
            continue;
        }
        qint64 first = 0;
        qint64 last = m_served.size() - 1;
        const QByteArray range = headerValue(head, "range");
        const bool ranged = range.startsWith("bytes=");
        if (ranged) {
            const QList<QByteArray> ends = range.mid(6).split('-');
            first = ends.value(0).toLongLong();
            // Both ends are inclusive. With 1,000 bytes served, bytes=200-299 gives a length of
            // 100, and bytes=900-1999 is cut to 900-999, again 100.
            last = qMin(last, ends.value(1).toLongLong());
        }
        const qint64 length = qMax<qint64>(0, last - first + 1);
        QByteArray reply = ranged ? QByteArrayLiteral("HTTP/1.1 206 Partial Content\r\nContent-Range: bytes ")
                                        + QByteArray::number(first) + '-' + QByteArray::number(last) + '/'
                                        + QByteArray::number(m_served.size()) + "\r\n"
                                  : QByteArrayLiteral("HTTP/1.1 200 OK\r\n");
        reply += "Content-Length: " + QByteArray::number(length) + "\r\n\r\n";
        if (!connection.write(reply)
            || !connection.write(m_served.constData() + first, static_cast<size_t>(length)))
            break;
    }
}
