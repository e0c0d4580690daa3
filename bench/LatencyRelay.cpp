/*
 * Accepts clients on a loopback port, opens one connection to the target for each, and joins the
 * two with a pair of one-way pipes. In each pipe a reader thread stamps arriving data with its due
 * time and a writer thread sends it on when that time comes. The readers also report data to
 * observers, which share a few flags per link to count turns, requests and handshakes. Teardown
 * must shut the sockets down first, since the pipes' destructors wait for threads that may be
 * blocked on them.
 */
#include "LatencyRelay.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <string>

namespace {

using Clock = std::chrono::steady_clock;

int loopbackSocket()
{
    const int socket = ::socket(AF_INET, SOCK_STREAM, 0);
    // Without this, the system could hold small pieces back to merge them, adding waits beyond the
    // chosen delay.
    const int on = 1;
    ::setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
    return socket;
}

sockaddr_in loopback(quint16 port)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    return address;
}

// What opens a request on plain HTTP/1.1; a body sent after the server spoke opens with
// none of these.
bool opensRequest(const char* data, size_t length)
{
    // The space after each name is part of the match, so a longer word that merely begins like a
    // method does not count.
    static const char* const methods[] = {"GET ", "PUT ", "POST ", "DELETE ", "HEAD "};
    for (const char* method : methods) {
        const size_t size = std::strlen(method);
        if (length >= size && std::memcmp(data, method, size) == 0)
            return true;
    }
    return false;
}

bool sendAll(int socket, const std::string& data)
{
    for (size_t sent = 0; sent < data.size();) {
        const ssize_t n = ::send(socket, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        sent += static_cast<size_t>(n);
    }
    return true;
}

} // namespace

// One way of a connection: a reader takes what arrives and stamps it, a writer passes each
// piece on once its delay is over.
class LatencyRelay::Direction
{
public:
    using Observer = std::function<void(const char*, size_t)>;

    Direction(int from, int to, int delayMs, Observer observe)
        : m_from(from)
        , m_to(to)
        , m_delay(delayMs)
        , m_observe(std::move(observe))
        , m_reader([this] { read(); })
        , m_writer([this] { write(); })
    {
    }
    // Only waits: the owner must have shut both sockets down, or a blocked recv() would keep the
    // join from ending.
    ~Direction()
    {
        m_reader.join();
        m_writer.join();
    }

private:
    void read()
    {
        std::vector<char> buffer(1024 * 1024);
        for (;;) {
            const ssize_t n = ::recv(m_from, buffer.data(), buffer.size(), 0);
            // Taken after recv() returns, so the writer can work while the reader waits for data.
            std::lock_guard<std::mutex> lock(m_lock);
            if (n <= 0) {
                m_ended = true;
                m_changed.notify_all();
                return;
            }
            m_observe(buffer.data(), static_cast<size_t>(n));
            // Each piece gets its due time on arrival, so delays do not add up. With a delay of 50
            // ms, pieces arriving at 0 and 5 ms are due at 50 and 55 ms.
            m_pieces.push_back({Clock::now() + m_delay, std::string(buffer.data(), static_cast<size_t>(n))});
            m_changed.notify_all();
        }
    }

    void write()
    {
        std::unique_lock<std::mutex> lock(m_lock);
        for (;;) {
            // The end of input is passed on only when the queue is empty, so data read before it
            // still goes out, followed by a half-close that leaves the other way open.
            m_changed.wait(lock, [this] { return m_ended || !m_pieces.empty(); });
            if (m_pieces.empty()) {
                ::shutdown(m_to, SHUT_WR);
                return;
            }
            const auto due = m_pieces.front().first;
            // The lock is released while sleeping so that the reader can keep stamping. The front
            // piece stays in front, since the reader adds at the back and this thread alone
            // removes.
            lock.unlock();
            std::this_thread::sleep_until(due);
            lock.lock();
            const std::string piece = std::move(m_pieces.front().second);
            m_pieces.pop_front();
            lock.unlock();
            const bool sent = sendAll(m_to, piece);
            lock.lock();
            // The receiver is gone: shutting the source down wakes the reader, which sets m_ended
            // and so lets this thread finish too.
            if (!sent) {
                ::shutdown(m_from, SHUT_RDWR);
                m_pieces.clear();
            }
        }
    }

    const int m_from;
    const int m_to;
    const std::chrono::milliseconds m_delay;
    const Observer m_observe;
    std::mutex m_lock;
    std::condition_variable m_changed;
    std::deque<std::pair<Clock::time_point, std::string>> m_pieces;
    bool m_ended = false;
    // The threads are declared last because members are built in this order, and both use the
    // fields above as soon as they start.
    std::thread m_reader;
    std::thread m_writer;
};

struct LatencyRelay::Link
{
    int client = -1;
    int server = -1;
    std::mutex lock;
    // Starts true so that the client's first bytes count as a turn.
    bool serverSpokeLast = true;
    bool sawFirstBytes = false;
    std::unique_ptr<Direction> up;
    std::unique_ptr<Direction> down;
};

LatencyRelay::LatencyRelay(quint16 targetPort, int delayMs)
    : m_targetPort(targetPort)
    , m_delayMs(delayMs)
{
    m_listener = loopbackSocket();
    sockaddr_in address = loopback(0);
    socklen_t length = sizeof(address);
    if (::bind(m_listener, reinterpret_cast<sockaddr*>(&address), length) != 0
        || ::listen(m_listener, 16) != 0
        || ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        return;
    // Set only once the listener is ready; after a failure above the port stays 0.
    m_port = ntohs(address.sin_port);
    m_acceptor = std::thread([this] { acceptLoop(); });
}

LatencyRelay::~LatencyRelay()
{
    m_stopping = true;
    ::shutdown(m_listener, SHUT_RDWR);
    if (m_acceptor.joinable())
        m_acceptor.join();
    // Read without the lock, as the joined acceptor was the only thread adding links.
    for (const std::shared_ptr<Link>& link : m_links) {
        ::shutdown(link->client, SHUT_RDWR);
        ::shutdown(link->server, SHUT_RDWR);
        // Resetting joins both threads of a direction, so the sockets are closed when nobody reads
        // or writes them any more.
        link->up.reset();
        link->down.reset();
        ::close(link->client);
        ::close(link->server);
    }
    ::close(m_listener);
}

void LatencyRelay::acceptLoop()
{
    while (!m_stopping) {
        const int client = ::accept(m_listener, nullptr, nullptr);
        if (client < 0)
            return;
        relay(client);
    }
}

void LatencyRelay::relay(int client)
{
    auto link = std::make_shared<Link>();
    link->client = client;
    link->server = loopbackSocket();
    const sockaddr_in target = loopback(m_targetPort);
    if (::connect(link->server, reinterpret_cast<const sockaddr*>(&target), sizeof(target)) != 0) {
        ::close(link->server);
        ::close(client);
        return;
    }
    ++m_connections;
    // A plain pointer, because a shared one held by the observer would make the link own itself
    // and never be freed.
    Link* raw = link.get();
    link->up = std::make_unique<Direction>(client, link->server, m_delayMs,
                                           [this, raw](const char* data, size_t length) {
        std::lock_guard<std::mutex> lock(raw->lock);
        // A TLS record has a five-byte header: type 0x16 is a handshake, and the byte after the
        // header is 1 for a ClientHello. Only the first piece of a connection is tested.
        if (!raw->sawFirstBytes && length > 5 && data[0] == 0x16 && data[5] == 0x01)
            ++m_handshakes;
        raw->sawFirstBytes = true;
        // A request read in three pieces counts once, because the flag is cleared by the first and
        // set again only when the server sends.
        if (raw->serverSpokeLast) {
            ++m_turns;
            if (opensRequest(data, length))
                ++m_requests;
        }
        raw->serverSpokeLast = false;
    });
    link->down = std::make_unique<Direction>(link->server, client, m_delayMs,
                                             [raw](const char*, size_t) {
        std::lock_guard<std::mutex> lock(raw->lock);
        raw->serverSpokeLast = true;
    });
    std::lock_guard<std::mutex> lock(m_lock);
    m_links.push_back(link);
}
