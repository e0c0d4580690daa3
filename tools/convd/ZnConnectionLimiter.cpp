#include "ZnConnectionLimiter.h"

#include <QMutexLocker>

namespace {
// The address of the connection the current server thread serves; empty between connections.
thread_local QString connectionAddress;
}

ZnConnectionLimiter::ZnConnectionLimiter(int maxPerAddress) : m_maxPerAddress(maxPerAddress) {}

bool ZnConnectionLimiter::admit(const QString& address)
{
    if (!connectionAddress.isEmpty())
        return true;
    QMutexLocker lock(&m_mutex);
    connectionAddress = address;
    return ++m_connections[address] <= m_maxPerAddress;
}

void ZnConnectionLimiter::connectionEnded()
{
    if (connectionAddress.isEmpty())
        return;
    QMutexLocker lock(&m_mutex);
    if (--m_connections[connectionAddress] <= 0)
        m_connections.remove(connectionAddress);
    connectionAddress.clear();
}
