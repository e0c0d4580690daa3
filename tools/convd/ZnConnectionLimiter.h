#pragma once

#include <QHash>
#include <QMutex>
#include <QString>

// Counts the connections each client address holds, from their accept to their close, so
// that one client cannot take every connection the server keeps. Safe to use from any
// thread.
class ZnConnectionLimiter
{
public:
    explicit ZnConnectionLimiter(int maxPerAddress);

    // A connection was accepted: false when it is one more than its address may hold.
    bool connectionOpened(const QString& address);
    void connectionClosed(const QString& address);

private:
    const int m_maxPerAddress;
    QMutex m_mutex;
    QHash<QString, int> m_connections;  // by address
};
