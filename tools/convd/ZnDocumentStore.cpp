/*
 * Holds documents by file id and, beside them, file ids by content, and changes both under one
 * mutex so that they agree. Each lookup goes through use(), which restarts the document's
 * lifetime. Callers get copies of the entry, which stay readable after expire() but do not keep
 * the file itself from being removed. The quota room of a file stays taken until its entry
 * expires.
 */
#include "ZnDocumentStore.h"

#include "ZnRandomId.h"
#include "ZnStoreQuota.h"

#include <QDir>
#include <QFile>
#include <QMutexLocker>

ZnDocumentStore::ZnDocumentStore(const QString& directory, ZnStoreQuota& quota, int lifetimeMs)
    : m_directory(directory)
    , m_quota(quota)
    , m_lifetimeMs(lifetimeMs)
{
}

QString ZnDocumentStore::newPath(const QString& suffix) const
{
    return QDir(m_directory).filePath(ZnRandomId::make(QStringLiteral("f")) + suffix);
}

std::optional<ZnStoredDocument> ZnDocumentStore::find(const QString& fileId)
{
    QMutexLocker lock(&m_mutex);
    return use(fileId);
}

std::optional<ZnStoredDocument> ZnDocumentStore::findByContent(const QByteArray& md5, qint64 size,
                                                               const QString& type)
{
    QMutexLocker lock(&m_mutex);
    // Unknown content gives an empty id, which use() looks up like any other.
    return use(m_fileIdByContent.value(contentKey(md5, size, type)));
}

ZnStoredDocument ZnDocumentStore::adopt(const QString& path, const QByteArray& md5, qint64 size,
                                        const QString& type, const QString& holder)
{
    QMutexLocker lock(&m_mutex);
    const QString key = contentKey(md5, size, type);
    // The lookup and the insertion share one lock, so two threads bringing the same content cannot
    // both store it. The room given back is that of the new holder; the document already held
    // stays charged to its first one.
    if (const std::optional<ZnStoredDocument> known = use(m_fileIdByContent.value(key))) {
        QFile::remove(path);
        m_quota.release(size, holder);
        return *known;
    }
    const Entry entry{{ZnRandomId::make(QStringLiteral("F")), path, md5, size, type, holder},
                       QDeadlineTimer(m_lifetimeMs)};
    m_documents.insert(entry.document.fileId, entry);
    m_fileIdByContent.insert(key, entry.document.fileId);
    return entry.document;
}

void ZnDocumentStore::expire()
{
    QMutexLocker lock(&m_mutex);
    for (auto it = m_documents.begin(); it != m_documents.end();) {
        if (!it->deadline.hasExpired()) {
            ++it;
            continue;
        }
        // This refers into the entry itself, so the erase has to come last.
        const ZnStoredDocument& document = it->document;
        QFile::remove(document.path);
        m_quota.release(document.size, document.holder);
        m_fileIdByContent.remove(contentKey(document.md5, document.size, document.type));
        it = m_documents.erase(it);
    }
}

// Called with the lock held.
std::optional<ZnStoredDocument> ZnDocumentStore::use(const QString& fileId)
{
    const auto found = m_documents.find(fileId);
    if (found == m_documents.end())
        return std::nullopt;
    found->deadline.setRemainingTime(m_lifetimeMs);
    return found->document;
}

// The type belongs to the key: the same bytes uploaded as "notes.md" and as "notes.txt"
// convert differently.
QString ZnDocumentStore::contentKey(const QByteArray& md5, qint64 size, const QString& type)
{
    // The type is filled in last, so a "%1" within it is not taken for a placeholder.
    return QStringLiteral("%1/%2/%3").arg(QString::fromLatin1(md5)).arg(size).arg(type);
}
