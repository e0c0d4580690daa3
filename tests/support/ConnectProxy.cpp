/*
 * Accepts loopback clients, gathers each one's request head, and either refuses it or joins the
 * client to a local port. Everything is driven by socket signals: a new connection leads to
 * readRequest, a complete head to openTunnel, and the upstream's connected signal to a pipe in
 * each direction.
 */
#include "support/ConnectProxy.h"

#include <QHostAddress>
#include <QTcpSocket>

#include <memory>

namespace zntest {

namespace {

void pipe(QTcpSocket* from, QTcpSocket* to)
{
    QObject::connect(from, &QTcpSocket::readyRead, to, [from, to] { to->write(from->readAll()); });
    QObject::connect(from, &QTcpSocket::disconnected, to, &QTcpSocket::disconnectFromHost);
}

} // namespace

ConnectProxy::ConnectProxy(Mode mode)
    : m_mode(mode)
{
    connect(&m_listener, &QTcpServer::newConnection, this, &ConnectProxy::onConnection);
    // With no port given, the system picks a free one, which port() then reports.
    m_listener.listen(QHostAddress::LocalHost);
}

QByteArray ConnectProxy::url() const
{
    return "http://127.0.0.1:" + QByteArray::number(port());
}

void ConnectProxy::onConnection()
{
    while (QTcpSocket* client = m_listener.nextPendingConnection()) {
        connect(client, &QTcpSocket::disconnected, client, &QObject::deleteLater);
        // Each client has its own buffer, owned by the lambda, since a head may arrive in several
        // pieces.
        auto head = std::make_shared<QByteArray>();
        connect(client, &QTcpSocket::readyRead, this,
                [this, client, head] { readRequest(client, head.get()); });
    }
}

// A client speaks only after the tunnel's 200, so nothing of the tunnel comes with the
// request's head.
void ConnectProxy::readRequest(QTcpSocket* client, QByteArray* head)
{
    *head += client->readAll();
    if (!head->contains("\r\n\r\n"))
        return;
    // Later bytes belong to the tunnel; left connected, this reader would take them before the
    // pipe could.
    disconnect(client, &QTcpSocket::readyRead, this, nullptr);
    const QList<QByteArray> words = head->left(head->indexOf("\r\n")).split(' ');
    const bool isConnect = words.size() == 3 && words.at(0) == "CONNECT";
    if (isConnect)
        m_targets.append(words.at(1));
    if (!isConnect || m_mode == Mode::Refuse) {
        client->write("HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
        client->disconnectFromHost();
        return;
    }
    openTunnel(client, words.at(1));
}

void ConnectProxy::openTunnel(QTcpSocket* client, const QByteArray& target)
{
    // For "name.test:8443" only 8443 is used.
    const int colon = target.lastIndexOf(':');
    // As the client's child, the upstream socket is deleted with it.
    auto* upstream = new QTcpSocket(client);
    connect(upstream, &QTcpSocket::connected, client, [client, upstream] {
        client->write("HTTP/1.1 200 Connection established\r\n\r\n");
        pipe(client, upstream);
        pipe(upstream, client);
    });
    // If connecting fails, the client is closed without ever seeing a 200.
    connect(upstream, &QTcpSocket::errorOccurred, client, &QTcpSocket::disconnectFromHost);
    upstream->connectToHost(QHostAddress(QHostAddress::LocalHost),
                            target.mid(colon + 1).toUShort());
}

} // namespace zntest
