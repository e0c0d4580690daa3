#pragma once

#include <QHash>
#include <QMutex>
#include <QString>
#include <QtGlobal>

// The room the service's files may take on disk, and the share of it one client address
// may hold. Uploads reserve what they have received and their next block, jobs the room of
// their result when they start; whatever is removed gives its room back. Safe to use from
// any thread.
class ZnStoreQuota
{
public:
    enum class Refusal { None, Store, Share };

    ZnStoreQuota(qint64 capacity, int sharePercent);

    // Reserves nothing and says which bound stops it when the bytes do not fit.
    Refusal reserve(qint64 bytes, const QString& holder);
    // Takes the bytes even when they do not fit: for a result that exists already.
    void add(qint64 bytes, const QString& holder);
    void release(qint64 bytes, const QString& holder);
    qint64 available() const;
    // What the holder may still reserve: the free room, and no more than its share.
    qint64 availableTo(const QString& holder) const;
    qint64 share() const { return m_share; }
    // Which bound stops the holder's bytes, in words for the client: a reply's "msg".
    QString describe(Refusal refusal, qint64 bytes, const QString& holder) const;

private:
    const qint64 m_capacity;
    const qint64 m_share;
    mutable QMutex m_mutex;
    qint64 m_used = 0;
    QHash<QString, qint64> m_usedBy;  // by holder
};
