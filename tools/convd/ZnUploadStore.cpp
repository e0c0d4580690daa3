#include "ZnUploadStore.h"

#include "ZnDocumentStore.h"
#include "ZnRandomId.h"
#include "ZnStoreQuota.h"

#include "netclient/ZnFileWrites.h"
#include "protocol/ZnMd5.h"

#include <QDeadlineTimer>
#include <QFile>
#include <QMutexLocker>
#include <QThread>
#include <QWaitCondition>

#include <algorithm>

namespace {
// Blocks accepted and not yet both written and hashed, per upload: a block is queued as
// soon as it arrives, so that the writer and the hasher may be a block apart, and answered
// once the one before it is done, so that the next body takes that one's buffer. An
// upload holds two blocks in memory whatever the document's size.
constexpr int maxQueuedBlocks = 2;
} // namespace

struct ZnUploadStore::Block
{
    QByteArray bytes;
    int writeDelayMs = 0;
};

struct ZnUploadStore::Upload
{
    QMutex mutex;  // one block at a time; guards everything below but md5
    QWaitCondition written;  // a queued block was written and hashed, or a drain stopped
    QByteArray announcedMd5;
    qint64 announcedSize = 0;
    QString type;
    QString path;
    QString holder;
    ZnMd5 md5;  // the hasher's while it hashes
    // Accepted, in order, not yet both in the file and in the digest; the first `inFile`
    // of them are written, the first `inDigest` hashed.
    QList<Block> queued;
    qint32 doneBlocks = 0;     // in the file and in the digest, or dropped with the upload
    int inFile = 0;
    int inDigest = 0;
    bool writing = false;      // a writer drains the queue into the file
    bool hashing = false;      // a hasher drains it into the digest
    bool writeFailed = false;
    bool discarded = false;    // its file is to go: what is queued is not written
    QByteArray spare;          // a written block's buffer, for the next block's body
    qint64 received = 0;       // accepted: written or queued
    qint64 reserved = 0;  // in the quota: what has arrived and the next block
    qint32 nextPart = 1;
    qint64 lastOffset = 0;  // of the block applied last
    qint32 lastLength = 0;
    QDeadlineTimer idleDeadline;
    bool ended = false;  // closed, cancelled or dropped while a block waited for the lock
    bool blockArriving = false;
};

ZnUploadStore::ZnUploadStore(ZnDocumentStore& documents, ZnStoreQuota& quota, const Limits& limits)
    : m_documents(documents)
    , m_quota(quota)
    , m_limits(limits)
{
    m_writers.setMaxThreadCount(writerThreads);
}

ZnUploadStore::~ZnUploadStore() = default;

ZnUploadStep ZnUploadStore::open(const QByteArray& md5, qint64 size, const QString& type, const QString& holder)
{
    auto upload = std::make_shared<Upload>();
    upload->announcedMd5 = md5;
    upload->announcedSize = size;
    upload->type = type;
    upload->path = m_documents.newPath(QStringLiteral(".part"));
    upload->holder = holder;
    upload->idleDeadline.setRemainingTime(m_limits.idleMs);
    QMutexLocker lock(&m_mutex);
    if (m_uploads.size() >= m_limits.maxOpen)
        return ZnUploadStep::refused(429, QStringLiteral("%1 uploads are open already; finish or cancel one first")
                                              .arg(m_limits.maxOpen));
    if (openBy(holder) >= m_limits.maxOpenPerHolder)
        return ZnUploadStep::refused(
            429, QStringLiteral("%1 uploads of one client address are open already; finish or cancel one first")
                     .arg(m_limits.maxOpenPerHolder));
    const qint64 firstBlock = nextBlockSize(*upload);
    const ZnStoreQuota::Refusal refusal = m_quota.reserve(firstBlock, holder);
    if (refusal != ZnStoreQuota::Refusal::None)
        return roomRefusal(refusal, firstBlock, holder);
    upload->reserved = firstBlock;
    QFile file(upload->path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::NewOnly)) {
        m_quota.release(firstBlock, holder);
        return ZnUploadStep::refused(500, QStringLiteral("the service cannot store the upload"));
    }

    ZnUploadStep step = progress(*upload);
    step.uploadId = ZnRandomId::make(QStringLiteral("U"));
    m_uploads.insert(step.uploadId, upload);
    return step;
}

ZnUploadStep ZnUploadStore::append(const QString& uploadId, qint32 part, const QByteArray& block, int writeDelayMs)
{
    const std::shared_ptr<Upload> upload = find(uploadId);
    if (!upload)
        return ZnUploadStep::refused(404, QStringLiteral("no such upload"));
    QMutexLocker lock(&upload->mutex);
    upload->blockArriving = false;
    if (upload->ended)
        return ZnUploadStep::refused(404, QStringLiteral("no such upload"));
    upload->idleDeadline.setRemainingTime(m_limits.idleMs);
    if (repeatsTheLastBlock(*upload, part, block))
        return progress(*upload);
    if (part != upload->nextPart)
        return ZnUploadStep::refused(400, QStringLiteral("expected part %1, not %2").arg(upload->nextPart).arg(part));
    const qint32 expected = nextBlockSize(*upload);
    if (expected == 0)
        return ZnUploadStep::refused(400, QStringLiteral("every announced byte has arrived already"));
    if (block.size() != expected)
        return ZnUploadStep::refused(
            400, QStringLiteral("expected a block of %1 bytes, not %2").arg(expected).arg(block.size()));
    const ZnStoreQuota::Refusal refusal = reserveAhead(*upload, upload->received + block.size());
    if (refusal != ZnStoreQuota::Refusal::None)
        return roomRefusal(refusal, block.size(), upload->holder);
    if (upload->writeFailed)
        return ZnUploadStep::refused(500, QStringLiteral("the service cannot store the upload"));

    queueWrite(upload, Block{block, writeDelayMs});
    upload->lastOffset = upload->received;
    upload->lastLength = block.size();
    upload->received += block.size();
    ++upload->nextPart;
    // The next block's room is taken now, when it can still be refused before it is sent;
    // if it cannot be had yet, that block asks again.
    reserveAhead(*upload, upload->received + nextBlockSize(*upload));
    // The reply lets the next body come, into the buffer of the block before this one: the
    // request waits for that one elsewhere, so that no other client waits for this disk.
    if (!isSettled(*upload, part)) {
        ZnUploadStep step;
        step.awaitsTheBlockBefore = true;
        return step;
    }
    return settled(*upload, part);
}

bool ZnUploadStore::blockSettled(const QString& uploadId, qint32 part) const
{
    const std::shared_ptr<Upload> upload = find(uploadId);
    if (!upload)
        return true;
    QMutexLocker lock(&upload->mutex);
    return isSettled(*upload, part);
}

ZnUploadStep ZnUploadStore::settleBlock(const QString& uploadId, qint32 part) const
{
    const std::shared_ptr<Upload> upload = find(uploadId);
    if (!upload)
        return ZnUploadStep::refused(404, QStringLiteral("no such upload"));
    QMutexLocker lock(&upload->mutex);
    // Only when the request could wait no longer: the service stops, or the disk is stuck.
    if (!isSettled(*upload, part))
        return ZnUploadStep::refused(503, QStringLiteral("the block before this one is still being stored"));
    return settled(*upload, part);
}

void ZnUploadStore::setBlockListener(const std::function<void()>& listener)
{
    QMutexLocker lock(&m_listenerMutex);
    m_blockListener = listener;
}

ZnUploadStep ZnUploadStore::close(const QString& uploadId)
{
    const std::shared_ptr<Upload> upload = take(uploadId);
    if (!upload)
        return closedAlready(uploadId);
    QMutexLocker lock(&upload->mutex);
    upload->ended = true;
    awaitWrites(*upload);
    if (upload->writeFailed) {
        discard(*upload);
        return ZnUploadStep::refused(500, QStringLiteral("the service could not store a block of the upload"));
    }
    if (upload->received != upload->announcedSize)
        return refuseClose(*upload, QStringLiteral("%1 bytes arrived, %2 were announced")
                                        .arg(upload->received)
                                        .arg(upload->announcedSize));
    const QByteArray md5 = upload->md5.hex().toLatin1();
    if (md5 != upload->announcedMd5)
        return refuseClose(*upload, QStringLiteral("the data that arrived has the MD5 %1, %2 was announced")
                                        .arg(QString::fromLatin1(md5), QString::fromLatin1(upload->announcedMd5)));

    m_quota.release(upload->reserved - upload->received, upload->holder);
    upload->reserved = upload->received;
    ZnUploadStep step;
    step.fileId = m_documents.adopt(upload->path, md5, upload->received, upload->type, upload->holder).fileId;
    lock.unlock();
    QMutexLocker storeLock(&m_mutex);
    m_closed.insert(uploadId, Closed{step.fileId, QDeadlineTimer(m_limits.idleMs)});
    return step;
}

// The end of an upload that closed already: its reply was lost on the way, and the client
// asks again.
ZnUploadStep ZnUploadStore::closedAlready(const QString& uploadId) const
{
    QMutexLocker lock(&m_mutex);
    const auto closed = m_closed.constFind(uploadId);
    if (closed == m_closed.cend() || closed->forgetAt.hasExpired())
        return ZnUploadStep::refused(404, QStringLiteral("no such upload"));
    ZnUploadStep step;
    step.fileId = closed->fileId;
    return step;
}

bool ZnUploadStore::cancel(const QString& uploadId)
{
    const std::shared_ptr<Upload> upload = take(uploadId);
    if (!upload)
        return false;
    QMutexLocker lock(&upload->mutex);
    discard(*upload);
    return true;
}

ZnUploadStore::Claim ZnUploadStore::claimBlock(const QString& uploadId, qint32 part)
{
    const std::shared_ptr<Upload> upload = find(uploadId);
    if (!upload)
        return {404, 0, {}};
    QMutexLocker lock(&upload->mutex);
    // A block beside one still waiting for the block before it would be a third in memory.
    if (upload->blockArriving || upload->queued.size() >= maxQueuedBlocks)
        return {409, 0, {}};
    upload->blockArriving = true;
    upload->idleDeadline.setRemainingTime(m_limits.idleMs);
    const bool repeat = upload->lastLength > 0 && part == upload->nextPart - 1;
    Claim claim{200, repeat ? upload->lastLength : nextBlockSize(*upload), {}};
    claim.buffer.swap(upload->spare);
    // Only a buffer no other request still holds is reused: emptied, it keeps its room.
    if (!claim.buffer.isDetached())
        claim.buffer = QByteArray();
    claim.buffer.resize(0);
    return claim;
}

void ZnUploadStore::release(const QString& uploadId)
{
    if (const std::shared_ptr<Upload> upload = find(uploadId)) {
        QMutexLocker lock(&upload->mutex);
        upload->blockArriving = false;
    }
}

void ZnUploadStore::expire()
{
    QList<std::shared_ptr<Upload>> idle;
    {
        QMutexLocker lock(&m_mutex);
        for (auto it = m_closed.begin(); it != m_closed.end();)
            it = it->forgetAt.hasExpired() ? m_closed.erase(it) : std::next(it);
        for (auto it = m_uploads.begin(); it != m_uploads.end();) {
            QMutexLocker uploadLock(&(*it)->mutex);
            if ((*it)->idleDeadline.hasExpired()) {
                idle.append(*it);
                it = m_uploads.erase(it);
            } else {
                ++it;
            }
        }
    }
    if (!idle.isEmpty())
        tellBlockDone();
    for (const std::shared_ptr<Upload>& upload : qAsConst(idle)) {
        QMutexLocker lock(&upload->mutex);
        discard(*upload);
    }
}

std::shared_ptr<ZnUploadStore::Upload> ZnUploadStore::find(const QString& uploadId) const
{
    QMutexLocker lock(&m_mutex);
    return m_uploads.value(uploadId);
}

// A block of the upload taken that waits for its answer gets it now: the upload is gone.
std::shared_ptr<ZnUploadStore::Upload> ZnUploadStore::take(const QString& uploadId)
{
    std::shared_ptr<Upload> upload;
    {
        QMutexLocker lock(&m_mutex);
        upload = m_uploads.take(uploadId);
    }
    if (upload)
        tellBlockDone();
    return upload;
}

qint32 ZnUploadStore::nextBlockSize(const Upload& upload) const
{
    return static_cast<qint32>(qMin<qint64>(m_limits.blockSize, upload.announcedSize - upload.received));
}

// Called with the upload's lock held. The bytes are compared with those applied, not with a
// digest: a repeat that differs in any byte is not the block that was applied. They are in
// the queue until they are in the file, so the comparison never waits for the disk.
bool ZnUploadStore::repeatsTheLastBlock(Upload& upload, qint32 part, const QByteArray& block)
{
    if (upload.lastLength == 0 || part != upload.nextPart - 1 || block.size() != upload.lastLength)
        return false;
    if (!upload.queued.isEmpty())
        return upload.queued.last().bytes == block;
    QFile file(upload.path);
    return file.open(QIODevice::ReadOnly) && file.seek(upload.lastOffset) && file.read(upload.lastLength) == block;
}

// Called with the table's lock held.
int ZnUploadStore::openBy(const QString& holder) const
{
    return static_cast<int>(std::count_if(m_uploads.cbegin(), m_uploads.cend(), [&holder](const std::shared_ptr<Upload>& upload) {
        return upload->holder == holder;
    }));
}

ZnUploadStep ZnUploadStore::roomRefusal(ZnStoreQuota::Refusal refusal, qint64 bytes, const QString& holder) const
{
    return ZnUploadStep::refused(507, m_quota.describe(refusal, bytes, holder));
}

// Called with the upload's lock held: grows its reservation to the bytes given.
ZnStoreQuota::Refusal ZnUploadStore::reserveAhead(Upload& upload, qint64 bytes)
{
    if (bytes <= upload.reserved)
        return ZnStoreQuota::Refusal::None;
    const ZnStoreQuota::Refusal refusal = m_quota.reserve(bytes - upload.reserved, upload.holder);
    if (refusal == ZnStoreQuota::Refusal::None)
        upload.reserved = bytes;
    return refusal;
}

// Called with the upload's lock held: the reply of the part accepted, once the one before
// it is done.
ZnUploadStep ZnUploadStore::settled(const Upload& upload, qint32 part) const
{
    if (upload.ended)
        return ZnUploadStep::refused(404, QStringLiteral("no such upload"));
    if (upload.writeFailed)
        return ZnUploadStep::refused(500, QStringLiteral("the service cannot store the upload"));
    return progressAfter(upload, part);
}

// Every block but the last has the block size: where the upload stood once the part arrived,
// whatever arrived after it.
ZnUploadStep ZnUploadStore::progressAfter(const Upload& upload, qint32 part) const
{
    ZnUploadStep step;
    step.currentSize = qMin<qint64>(qint64(part) * m_limits.blockSize, upload.announcedSize);
    step.nextSize = static_cast<qint32>(qMin<qint64>(m_limits.blockSize, upload.announcedSize - step.currentSize));
    step.nextPart = part + 1;
    return step;
}

// Called with the upload's lock held.
bool ZnUploadStore::isSettled(const Upload& upload, qint32 part)
{
    return upload.ended || upload.doneBlocks >= part - 1;
}

ZnUploadStep ZnUploadStore::progress(const Upload& upload) const
{
    ZnUploadStep step;
    step.currentSize = upload.received;
    step.nextSize = nextBlockSize(upload);
    step.nextPart = upload.nextPart;
    return step;
}

// Called with the upload's lock held: the block goes to the file on a writer's thread and
// into the digest on a hasher's, side by side, so that the request's answer waits for
// neither, and the next block's wait for room in the queue only for the slower of them.
void ZnUploadStore::queueWrite(const std::shared_ptr<Upload>& upload, const Block& block)
{
    upload->queued.append(block);
    if (!upload->writing) {
        upload->writing = true;
        m_writers.start([this, upload] { writeQueued(*upload); });
    }
    if (!upload->hashing) {
        upload->hashing = true;
        m_writers.start([this, upload] { hashQueued(*upload); });
    }
}

// The writer: appends the queued blocks in order until the upload is discarded. After a
// failed write nothing more is written; the next block or the end of the upload reports it.
void ZnUploadStore::writeQueued(Upload& upload) const
{
    QFile file(upload.path);
    QMutexLocker lock(&upload.mutex);
    while (upload.inFile < upload.queued.size()) {
        const bool written = writeNext(upload, file, lock);
        upload.writeFailed = upload.writeFailed || !written;
        ++upload.inFile;
        if (dropDoneBlocks(upload)) {
            lock.unlock();
            tellBlockDone();
            lock.relock();
        }
    }
    file.close();
    upload.writing = false;
    upload.written.wakeAll();
}

// Called with the upload's lock held, which it lets go of while it writes; its copy of the
// block is gone when it returns, so that the buffer may be the next body's.
bool ZnUploadStore::writeNext(Upload& upload, QFile& file, QMutexLocker& lock)
{
    const Block block = upload.queued.at(upload.inFile);
    const bool wanted = !upload.discarded && !upload.writeFailed;
    lock.unlock();
    if (wanted && block.writeDelayMs > 0)
        QThread::msleep(static_cast<unsigned long>(block.writeDelayMs));
    const bool written = !wanted
                         || ((file.isOpen() || file.open(QIODevice::WriteOnly | QIODevice::Append))
                             && ZnFileWrites::writeAll(file, block.bytes.constData(), block.bytes.size())
                             && file.flush());
    lock.relock();
    return written;
}

// The hasher: adds the queued blocks to the digest in order, the same bytes the writer
// appends to the file.
void ZnUploadStore::hashQueued(Upload& upload) const
{
    QMutexLocker lock(&upload.mutex);
    while (upload.inDigest < upload.queued.size()) {
        hashNext(upload, lock);
        ++upload.inDigest;
        if (dropDoneBlocks(upload)) {
            lock.unlock();
            tellBlockDone();
            lock.relock();
        }
    }
    upload.hashing = false;
    upload.written.wakeAll();
}

// Called with the upload's lock held, which it lets go of while it hashes.
void ZnUploadStore::hashNext(Upload& upload, QMutexLocker& lock)
{
    const QByteArray block = upload.queued.at(upload.inDigest).bytes;
    const bool wanted = !upload.discarded;
    lock.unlock();
    if (wanted)
        upload.md5.addData(block.constData(), block.size());
    lock.relock();
}

// Called with the upload's lock held: the blocks both in the file and in the digest leave
// the queue, the last of them kept as the next body's buffer. True when any did.
bool ZnUploadStore::dropDoneBlocks(Upload& upload)
{
    bool dropped = false;
    while (upload.inFile > 0 && upload.inDigest > 0) {
        upload.spare = upload.queued.takeFirst().bytes;
        --upload.inFile;
        --upload.inDigest;
        ++upload.doneBlocks;
        dropped = true;
    }
    upload.written.wakeAll();
    return dropped;
}

// With no lock of an upload or of the table held: the listener may ask the store whether a
// block settled.
void ZnUploadStore::tellBlockDone() const
{
    QMutexLocker lock(&m_listenerMutex);
    if (m_blockListener)
        m_blockListener();
}

// Called with the upload's lock held.
void ZnUploadStore::awaitWrites(Upload& upload)
{
    while (upload.writing || upload.hashing)
        upload.written.wait(&upload.mutex);
}

// Called with the upload's lock held, once it is out of the table.
void ZnUploadStore::discard(Upload& upload)
{
    upload.ended = true;
    upload.discarded = true;
    awaitWrites(upload);
    QFile::remove(upload.path);
    m_quota.release(upload.reserved, upload.holder);
    upload.reserved = 0;
}

// A failed upload is not kept: the client has to start it again anyway.
ZnUploadStep ZnUploadStore::refuseClose(Upload& upload, const QString& message)
{
    discard(upload);
    return ZnUploadStep::refused(400, message);
}
