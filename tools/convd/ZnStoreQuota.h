#pragma once

#include <QMutex>
#include <QtGlobal>

// The room the service's files may take on disk. Uploads reserve their announced size when
// they open, results their size when they are done; whatever is removed gives its room back.
// Safe to use from any thread.
class ZnStoreQuota
{
public:
    explicit ZnStoreQuota(qint64 capacity);

    // False, reserving nothing, when the bytes do not fit.
    bool reserve(qint64 bytes);
    // Takes the bytes even when they do not fit: for a result that exists already.
    void add(qint64 bytes);
    void release(qint64 bytes);
    qint64 available() const;

private:
    const qint64 m_capacity;
    mutable QMutex m_mutex;
    qint64 m_used = 0;
};
