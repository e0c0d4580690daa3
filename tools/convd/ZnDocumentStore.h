#pragma once

#include "ZnStoredDocument.h"

#include <QDeadlineTimer>
#include <QHash>
#include <QMutex>
#include <QString>

#include <optional>

class ZnStoreQuota;

// The documents the service holds, in files of its private directory. A document is known
// by its content (MD5, size and type) so that the same upload twice is stored once. A
// document nobody has used for the lifetime is removed. Safe to use from any thread.
class ZnDocumentStore
{
public:
    ZnDocumentStore(const QString& directory, ZnStoreQuota& quota, int lifetimeMs);

    // A path in the private directory that no other file has; nothing is created there.
    QString newPath(const QString& suffix) const;

    // Finding a document counts as using it.
    std::optional<ZnStoredDocument> find(const QString& fileId);
    std::optional<ZnStoredDocument> findByContent(const QByteArray& md5, qint64 size, const QString& type);
    // Takes over a complete file of the private directory whose room the holder has
    // reserved in the quota already. When the same content is already held, the file is
    // removed, its room given back, and the document held so far is returned.
    ZnStoredDocument adopt(const QString& path, const QByteArray& md5, qint64 size, const QString& type,
                           const QString& holder);

    // Removes the documents whose lifetime has passed.
    void expire();

private:
    struct Entry
    {
        ZnStoredDocument document;
        QDeadlineTimer deadline;
    };

    static QString contentKey(const QByteArray& md5, qint64 size, const QString& type);
    std::optional<ZnStoredDocument> use(const QString& fileId);

    const QString m_directory;
    ZnStoreQuota& m_quota;
    const int m_lifetimeMs;
    mutable QMutex m_mutex;
    QHash<QString, Entry> m_documents;  // by file id
    QHash<QString, QString> m_fileIdByContent;
};
