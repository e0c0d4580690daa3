#pragma once

#include "ZnStoredDocument.h"

#include <QHash>
#include <QMutex>
#include <QString>

#include <optional>

// The documents the service holds, in files of its private directory. A document is known
// by its content (MD5, size and type) so that the same upload twice is stored once. Safe to
// use from any thread.
class ZnDocumentStore
{
public:
    explicit ZnDocumentStore(const QString& directory);

    // A path in the private directory that no other file has; nothing is created there.
    QString newPath(const QString& suffix) const;

    std::optional<ZnStoredDocument> find(const QString& fileId) const;
    std::optional<ZnStoredDocument> findByContent(const QByteArray& md5, qint64 size, const QString& type) const;
    // Takes over a complete file of the private directory. When the same content is already
    // held, the file is removed and the document held so far is returned.
    ZnStoredDocument adopt(const QString& path, const QByteArray& md5, qint64 size, const QString& type);

private:
    static QString contentKey(const QByteArray& md5, qint64 size, const QString& type);

    const QString m_directory;
    mutable QMutex m_mutex;
    QHash<QString, ZnStoredDocument> m_documents;  // by file id
    QHash<QString, QString> m_fileIdByContent;
};
