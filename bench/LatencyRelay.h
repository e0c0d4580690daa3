#pragma once

#include <QtGlobal>

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

// A loopback TCP relay in front of a server that holds every piece of data back for a
// fixed delay in each direction, as a long line would. It counts the connections, the
// TLS handshakes (connections that open with a ClientHello), the client's turns (each
// time the client speaks after the server did: one per request and one per TLS
// handshake, unless the client waits for more than it must) and, on plain HTTP, the
// requests themselves: the turns that open with a method (POSIX only).
class LatencyRelay
{
public:
    LatencyRelay(quint16 targetPort, int delayMs);
    ~LatencyRelay();
    LatencyRelay(const LatencyRelay&) = delete;
    LatencyRelay& operator=(const LatencyRelay&) = delete;

    quint16 port() const { return m_port; }
    int connections() const { return m_connections; }
    int tlsHandshakes() const { return m_handshakes; }
    int clientTurns() const { return m_turns; }
    int plainRequests() const { return m_requests; }

private:
    struct Link;
    class Direction;

    void acceptLoop();
    void relay(int client);

    const quint16 m_targetPort;
    const int m_delayMs;
    int m_listener = -1;
    quint16 m_port = 0;
    std::atomic<bool> m_stopping{false};
    std::atomic<int> m_connections{0};
    std::atomic<int> m_handshakes{0};
    std::atomic<int> m_turns{0};
    std::atomic<int> m_requests{0};
    std::thread m_acceptor;
    std::mutex m_lock;
    std::vector<std::shared_ptr<Link>> m_links;
};
