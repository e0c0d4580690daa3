#pragma once

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QTcpServer>

class QTcpSocket;

namespace zntest {

// A loopback HTTP proxy that only tunnels: it answers "CONNECT host:port" with 200 and
// passes the bytes both ways, or, refusing, answers every request with 403. Every tunnel
// ends on this machine, at the port asked for, whatever the host name: a test can name
// its server by a name no resolver knows. It lives in the thread that creates it, whose
// events must be processed (the bounded waits do).
class ConnectProxy : public QObject
{
    Q_OBJECT

public:
    enum class Mode { Tunnel, Refuse };

    explicit ConnectProxy(Mode mode = Mode::Tunnel);

    quint16 port() const { return m_listener.serverPort(); }
    QByteArray url() const;  // "http://127.0.0.1:port"
    // The "host:port" of every CONNECT request, refused ones included, in arrival order.
    const QList<QByteArray>& targets() const { return m_targets; }

private:
    void onConnection();
    void readRequest(QTcpSocket* client, QByteArray* head);
    void openTunnel(QTcpSocket* client, const QByteArray& target);

    const Mode m_mode;
    QTcpServer m_listener;
    QList<QByteArray> m_targets;
};

} // namespace zntest
