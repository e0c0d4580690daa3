#include "ZnStoreQuota.h"

#include <QMutexLocker>

ZnStoreQuota::ZnStoreQuota(qint64 capacity) : m_capacity(capacity) {}

bool ZnStoreQuota::reserve(qint64 bytes)
{
    QMutexLocker lock(&m_mutex);
    if (bytes > m_capacity - m_used)
        return false;
    m_used += bytes;
    return true;
}

void ZnStoreQuota::add(qint64 bytes)
{
    QMutexLocker lock(&m_mutex);
    m_used += bytes;
}

void ZnStoreQuota::release(qint64 bytes)
{
    QMutexLocker lock(&m_mutex);
    m_used = qMax<qint64>(0, m_used - bytes);
}

qint64 ZnStoreQuota::available() const
{
    QMutexLocker lock(&m_mutex);
    return qMax<qint64>(0, m_capacity - m_used);
}
