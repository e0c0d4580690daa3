#pragma once

#include "ZnFault.h"

#include <QHash>
#include <QMutex>
#include <QVector>

#include <optional>

// The faults a service injects, and how many requests of each kind it has seen since it
// started. Safe to use from any thread; a test may add faults while the service runs.
class ZnFaultPlan
{
public:
    void add(const ZnFault& fault);
    // Counts one more request of the kind and returns the fault it is to meet, if any.
    std::optional<ZnFault> next(const QString& kind);

private:
    mutable QMutex m_mutex;
    QVector<ZnFault> m_faults;
    QHash<QString, int> m_seen;
};
