#include "ZnUploadStore.h"

#include "ZnDocumentStore.h"
#include "ZnRandomId.h"

#include <QCryptographicHash>
#include <QFile>
#include <QMutexLocker>

struct ZnUploadStore::Upload
{
    QMutex mutex;  // one block at a time; guards everything below
    QByteArray announcedMd5;
    qint64 announcedSize = 0;
    QString type;
    QFile file;
    QCryptographicHash md5{QCryptographicHash::Md5};
    qint64 received = 0;
    qint32 nextPart = 1;
    bool ended = false;  // closed or cancelled while a block waited for the lock
};

ZnUploadStore::ZnUploadStore(ZnDocumentStore& documents, qint32 blockSize)
    : m_documents(documents)
    , m_blockSize(blockSize)
{
}

ZnUploadStep ZnUploadStore::open(const QByteArray& md5, qint64 size, const QString& type)
{
    auto upload = std::make_shared<Upload>();
    upload->announcedMd5 = md5;
    upload->announcedSize = size;
    upload->type = type;
    upload->file.setFileName(m_documents.newPath(QStringLiteral(".part")));
    if (!upload->file.open(QIODevice::WriteOnly | QIODevice::NewOnly))
        return ZnUploadStep::refused(500, QStringLiteral("the service cannot store the upload"));

    ZnUploadStep step = progress(*upload);
    step.uploadId = ZnRandomId::make(QStringLiteral("U"));
    QMutexLocker lock(&m_mutex);
    m_uploads.insert(step.uploadId, upload);
    return step;
}

ZnUploadStep ZnUploadStore::append(const QString& uploadId, qint32 part, const QByteArray& block)
{
    const std::shared_ptr<Upload> upload = find(uploadId);
    if (!upload)
        return ZnUploadStep::refused(404, QStringLiteral("no such upload"));
    QMutexLocker lock(&upload->mutex);
    if (upload->ended)
        return ZnUploadStep::refused(404, QStringLiteral("no such upload"));
    if (part != upload->nextPart)
        return ZnUploadStep::refused(400, QStringLiteral("expected part %1, not %2").arg(upload->nextPart).arg(part));
    const qint32 expected = nextBlockSize(*upload);
    if (expected == 0)
        return ZnUploadStep::refused(400, QStringLiteral("every announced byte has arrived already"));
    if (block.size() != expected)
        return ZnUploadStep::refused(
            400, QStringLiteral("expected a block of %1 bytes, not %2").arg(expected).arg(block.size()));
    if (upload->file.write(block) != block.size())
        return ZnUploadStep::refused(500, QStringLiteral("the service cannot store the block"));

    upload->md5.addData(block);
    upload->received += block.size();
    ++upload->nextPart;
    return progress(*upload);
}

ZnUploadStep ZnUploadStore::close(const QString& uploadId)
{
    const std::shared_ptr<Upload> upload = take(uploadId);
    if (!upload)
        return ZnUploadStep::refused(404, QStringLiteral("no such upload"));
    QMutexLocker lock(&upload->mutex);
    upload->ended = true;
    if (!upload->file.flush())
        return refuseClose(*upload, QStringLiteral("the service cannot store the upload"));
    upload->file.close();
    if (upload->received != upload->announcedSize)
        return refuseClose(*upload, QStringLiteral("%1 bytes arrived, %2 were announced")
                                        .arg(upload->received)
                                        .arg(upload->announcedSize));
    const QByteArray md5 = upload->md5.result().toHex();
    if (md5 != upload->announcedMd5)
        return refuseClose(*upload, QStringLiteral("the data that arrived has the MD5 %1, %2 was announced")
                                        .arg(QString::fromLatin1(md5), QString::fromLatin1(upload->announcedMd5)));

    ZnUploadStep step;
    step.fileId = m_documents.adopt(upload->file.fileName(), md5, upload->received, upload->type).fileId;
    return step;
}

bool ZnUploadStore::cancel(const QString& uploadId)
{
    const std::shared_ptr<Upload> upload = take(uploadId);
    if (!upload)
        return false;
    QMutexLocker lock(&upload->mutex);
    upload->ended = true;
    upload->file.remove();
    return true;
}

std::shared_ptr<ZnUploadStore::Upload> ZnUploadStore::find(const QString& uploadId) const
{
    QMutexLocker lock(&m_mutex);
    return m_uploads.value(uploadId);
}

std::shared_ptr<ZnUploadStore::Upload> ZnUploadStore::take(const QString& uploadId)
{
    QMutexLocker lock(&m_mutex);
    return m_uploads.take(uploadId);
}

qint32 ZnUploadStore::nextBlockSize(const Upload& upload) const
{
    return static_cast<qint32>(qMin<qint64>(m_blockSize, upload.announcedSize - upload.received));
}

ZnUploadStep ZnUploadStore::progress(const Upload& upload) const
{
    ZnUploadStep step;
    step.currentSize = upload.received;
    step.nextSize = nextBlockSize(upload);
    step.nextPart = upload.nextPart;
    return step;
}

// A failed upload is not kept: the client has to start it again anyway.
ZnUploadStep ZnUploadStore::refuseClose(Upload& upload, const QString& message)
{
    upload.file.remove();
    return ZnUploadStep::refused(400, message);
}
