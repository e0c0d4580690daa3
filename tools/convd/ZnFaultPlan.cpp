/*
 * Counts requests by kind and picks the earliest added fault that matches, under one mutex.
 */
#include "ZnFaultPlan.h"

#include <QMutexLocker>

void ZnFaultPlan::add(const ZnFault& fault)
{
    QMutexLocker lock(&m_mutex);
    m_faults.append(fault);
}

std::optional<ZnFault> ZnFaultPlan::next(const QString& kind)
{
    QMutexLocker lock(&m_mutex);
    // A new kind starts at 0, so its first request counts as 1.
    const int count = ++m_seen[kind];
    for (const ZnFault& fault : qAsConst(m_faults)) {
        if (fault.kind == kind && (fault.nth == 0 || fault.nth == count))
            return fault;
    }
    return std::nullopt;
}
