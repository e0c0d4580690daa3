#pragma once

#include <QHash>
#include <QMutex>
#include <QString>

// Bounds the connections one client address holds, so that one client cannot take every
// thread of the server. A connection is counted from its first request, on the server
// thread that serves it, until that thread is done with it. Safe to use from any thread.
class ZnConnectionLimiter
{
public:
    explicit ZnConnectionLimiter(int maxPerAddress);

    // On each request: false when the request opens a connection beyond the bound.
    bool admit(const QString& address);
    // When the server thread is done with its connection.
    void connectionEnded();

private:
    const int m_maxPerAddress;
    QMutex m_mutex;
    QHash<QString, int> m_connections;  // by address
};
