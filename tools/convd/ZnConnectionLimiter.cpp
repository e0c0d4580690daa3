/*
 * Keeps one count per address under a mutex; connectionOpened raises it even when it returns
 * false, so refused connections need their connectionClosed too.
 */
#include "ZnConnectionLimiter.h"

#include <QMutexLocker>

ZnConnectionLimiter::ZnConnectionLimiter(int maxPerAddress) : m_maxPerAddress(maxPerAddress) {}

bool ZnConnectionLimiter::connectionOpened(const QString& address)
{
    QMutexLocker lock(&m_mutex);
    return ++m_connections[address] <= m_maxPerAddress;
}

void ZnConnectionLimiter::connectionClosed(const QString& address)
{
    QMutexLocker lock(&m_mutex);
    if (--m_connections[address] <= 0)
        m_connections.remove(address);
}
