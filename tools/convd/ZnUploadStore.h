#pragma once

#include "ZnUploadStep.h"

#include <QByteArray>
#include <QHash>
#include <QMutex>
#include <QString>

#include <memory>

class ZnDocumentStore;

// Uploads in progress. The service decides where each block starts and how long it is: a
// block is accepted only with the part number and the length it asked for, and is appended
// to a file of the private directory while its MD5 is computed. Closing an upload checks
// the announced size and MD5 against what arrived and hands the file to the document store.
// Safe to use from any thread.
class ZnUploadStore
{
public:
    ZnUploadStore(ZnDocumentStore& documents, qint32 blockSize);

    ZnUploadStep open(const QByteArray& md5, qint64 size, const QString& type);
    ZnUploadStep append(const QString& uploadId, qint32 part, const QByteArray& block);
    ZnUploadStep close(const QString& uploadId);
    bool cancel(const QString& uploadId);

private:
    struct Upload;

    std::shared_ptr<Upload> find(const QString& uploadId) const;
    std::shared_ptr<Upload> take(const QString& uploadId);
    qint32 nextBlockSize(const Upload& upload) const;
    ZnUploadStep progress(const Upload& upload) const;
    static ZnUploadStep refuseClose(Upload& upload, const QString& message);

    ZnDocumentStore& m_documents;
    const qint32 m_blockSize;
    mutable QMutex m_mutex;
    QHash<QString, std::shared_ptr<Upload>> m_uploads;
};
