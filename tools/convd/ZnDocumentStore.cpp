#include "ZnDocumentStore.h"

#include "ZnRandomId.h"

#include <QDir>
#include <QFile>
#include <QMutexLocker>

ZnDocumentStore::ZnDocumentStore(const QString& directory) : m_directory(directory) {}

QString ZnDocumentStore::newPath(const QString& suffix) const
{
    return QDir(m_directory).filePath(ZnRandomId::make(QStringLiteral("f")) + suffix);
}

std::optional<ZnStoredDocument> ZnDocumentStore::find(const QString& fileId) const
{
    QMutexLocker lock(&m_mutex);
    const auto found = m_documents.constFind(fileId);
    if (found == m_documents.constEnd())
        return std::nullopt;
    return *found;
}

std::optional<ZnStoredDocument> ZnDocumentStore::findByContent(const QByteArray& md5, qint64 size,
                                                               const QString& type) const
{
    QMutexLocker lock(&m_mutex);
    const QString fileId = m_fileIdByContent.value(contentKey(md5, size, type));
    if (fileId.isEmpty())
        return std::nullopt;
    return m_documents.value(fileId);
}

ZnStoredDocument ZnDocumentStore::adopt(const QString& path, const QByteArray& md5, qint64 size,
                                        const QString& type)
{
    QMutexLocker lock(&m_mutex);
    const QString key = contentKey(md5, size, type);
    const QString known = m_fileIdByContent.value(key);
    if (!known.isEmpty()) {
        QFile::remove(path);
        return m_documents.value(known);
    }
    const ZnStoredDocument document{ZnRandomId::make(QStringLiteral("F")), path, md5, size, type};
    m_documents.insert(document.fileId, document);
    m_fileIdByContent.insert(key, document.fileId);
    return document;
}

// The type belongs to the key: the same bytes uploaded as "notes.md" and as "notes.txt"
// convert differently.
QString ZnDocumentStore::contentKey(const QByteArray& md5, qint64 size, const QString& type)
{
    return QStringLiteral("%1/%2/%3").arg(QString::fromLatin1(md5)).arg(size).arg(type);
}
