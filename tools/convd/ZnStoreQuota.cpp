/*
 * Counts the bytes promised to files, in total and by holder, under one mutex. reserve() checks
 * both bounds and books in a single locked step, so two threads cannot take the same room. add()
 * may push the totals past the bounds, which the queries then show as 0.
 */
#include "ZnStoreQuota.h"

#include <QMutexLocker>

// Splitting the capacity keeps capacity * sharePercent from overflowing: 1050 at 25 percent is 10
// * 25 + 50 * 25 / 100 = 262.
ZnStoreQuota::ZnStoreQuota(qint64 capacity, int sharePercent)
    : m_capacity(capacity)
    , m_share(sharePercent >= 100 ? capacity : capacity / 100 * sharePercent + capacity % 100 * sharePercent / 100)
{
}

ZnStoreQuota::Refusal ZnStoreQuota::reserve(qint64 bytes, const QString& holder)
{
    QMutexLocker lock(&m_mutex);
    // Comparing with the difference avoids an overflow in m_used + bytes.
    if (bytes > m_capacity - m_used)
        return Refusal::Store;
    if (bytes > m_share - m_usedBy.value(holder))
        return Refusal::Share;
    m_used += bytes;
    m_usedBy[holder] += bytes;
    return Refusal::None;
}

void ZnStoreQuota::add(qint64 bytes, const QString& holder)
{
    QMutexLocker lock(&m_mutex);
    m_used += bytes;
    m_usedBy[holder] += bytes;
}

void ZnStoreQuota::release(qint64 bytes, const QString& holder)
{
    QMutexLocker lock(&m_mutex);
    m_used = qMax<qint64>(0, m_used - bytes);
    // A holder left with nothing loses its entry, so the table does not keep every address ever
    // seen.
    const qint64 left = m_usedBy.value(holder) - bytes;
    if (left > 0)
        m_usedBy.insert(holder, left);
    else
        m_usedBy.remove(holder);
}

qint64 ZnStoreQuota::available() const
{
    QMutexLocker lock(&m_mutex);
    return qMax<qint64>(0, m_capacity - m_used);
}

qint64 ZnStoreQuota::availableTo(const QString& holder) const
{
    QMutexLocker lock(&m_mutex);
    return qMax<qint64>(0, qMin(m_capacity - m_used, m_share - m_usedBy.value(holder)));
}

QString ZnStoreQuota::describe(Refusal refusal, qint64 bytes, const QString& holder) const
{
    if (refusal == Refusal::Share)
        return QStringLiteral("the share of the store one client address may hold (%1 bytes) is taken by %2 already")
            .arg(m_share)
            .arg(holder);
    return QStringLiteral("the service has no room for %1 more bytes").arg(bytes);
}
