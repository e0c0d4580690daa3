#pragma once

#include "ZnStoreQuota.h"
#include "ZnUploadStep.h"

#include <QByteArray>
#include <QDeadlineTimer>
#include <QHash>
#include <QMutex>
#include <QString>
#include <QThreadPool>

#include <functional>
#include <memory>
#include <optional>

class QFile;
class ZnDocumentStore;

// Uploads in progress. The service decides where each block starts and how long it is: a
// block is accepted only with the part number and the length it asked for, and is appended
// to a file of the private directory on a writer's thread while its MD5 is computed on a
// hasher's: the block is answered once it is queued and the block before it is both in the
// file and in the digest, so that the next body takes that one's buffer and an upload holds
// two blocks in memory whatever its size; a write that failed is reported by the next block
// or the end of the upload. A block that has to wait for the one before it is not waited
// for here: append() says so, and its request waits, without a thread, until blockSettled()
// and is then answered by settleBlock().
// The file is open only while blocks are written. A block sent again because its reply was lost (the same part at the
// same offset, of the same length and bytes as the one applied last) gets the same reply
// again and changes nothing, and so does an end sent again after the upload closed, for
// as long as an open upload may stay idle. Closing an upload checks the announced size and MD5 against what
// arrived and hands the file to the document store. An upload reserves in the quota only
// what it has received and its next block, so an announcement alone takes little room; at
// most maxOpen are open at once, maxOpenPerHolder of them for one client address, and one
// idle for idleMs is dropped. Safe to use from any thread.
class ZnUploadStore
{
public:
    struct Limits
    {
        qint32 blockSize = 0;
        int maxOpen = 0;
        int maxOpenPerHolder = 0;
        int idleMs = 0;
    };

    ZnUploadStore(ZnDocumentStore& documents, ZnStoreQuota& quota, const Limits& limits);
    ~ZnUploadStore();

    ZnUploadStep open(const QByteArray& md5, qint64 size, const QString& type, const QString& holder);
    // writeDelayMs: an injected fault, the block's write to the file takes that much longer.
    ZnUploadStep append(const QString& uploadId, qint32 part, const QByteArray& block, int writeDelayMs = 0);
    // Whether the part append() accepted without its answer may be answered now: the block
    // before it is done, or the upload has ended.
    bool blockSettled(const QString& uploadId, qint32 part) const;
    ZnUploadStep settleBlock(const QString& uploadId, qint32 part) const;
    // Called, on any thread and with no lock of the store held, when a block may have settled.
    void setBlockListener(const std::function<void()>& listener);
    ZnUploadStep close(const QString& uploadId);
    bool cancel(const QString& uploadId);
    struct Claim
    {
        int status = 200;  // 404: no such upload; 409: a block of it is arriving already
        qint32 blockSize = 0;  // the length of the block the upload waits for, or of the part's repeat
        QByteArray buffer;     // empty, with the room of a block written before: to read the body into
    };
    // Before a block's body is read: the upload takes one block at a time, so that the
    // bodies arriving at once are bounded by the open uploads. The claim ends with the
    // block's append(), or with release() when the block never arrives.
    Claim claimBlock(const QString& uploadId, qint32 part);
    void release(const QString& uploadId);

    // Drops the uploads idle for longer than the limit.
    void expire();

private:
    struct Upload;
    struct Block;

    std::shared_ptr<Upload> find(const QString& uploadId) const;
    std::shared_ptr<Upload> take(const QString& uploadId);
    qint32 nextBlockSize(const Upload& upload) const;
    static bool repeatsTheLastBlock(Upload& upload, qint32 part, const QByteArray& block);
    void queueWrite(const std::shared_ptr<Upload>& upload, const Block& block);
    void writeQueued(Upload& upload) const;
    static bool writeNext(Upload& upload, QFile& file, QMutexLocker& lock);
    void hashQueued(Upload& upload) const;
    static void hashNext(Upload& upload, QMutexLocker& lock);
    static bool dropDoneBlocks(Upload& upload);
    void tellBlockDone() const;
    static bool isSettled(const Upload& upload, qint32 part);
    static void awaitWrites(Upload& upload);
    int openBy(const QString& holder) const;
    ZnUploadStep roomRefusal(ZnStoreQuota::Refusal refusal, qint64 bytes, const QString& holder) const;
    ZnStoreQuota::Refusal reserveAhead(Upload& upload, qint64 bytes);
    ZnUploadStep progress(const Upload& upload) const;
    ZnUploadStep settled(const Upload& upload, qint32 part) const;
    ZnUploadStep progressAfter(const Upload& upload, qint32 part) const;
    void discard(Upload& upload);
    ZnUploadStep refuseClose(Upload& upload, const QString& message);
    ZnUploadStep closedAlready(const QString& uploadId) const;

    ZnDocumentStore& m_documents;
    ZnStoreQuota& m_quota;
    const Limits m_limits;
    mutable QMutex m_mutex;
    QHash<QString, std::shared_ptr<Upload>> m_uploads;
    // The file ids of the uploads closed lately, for an end sent again.
    struct Closed
    {
        QString fileId;
        QDeadlineTimer forgetAt;
    };
    QHash<QString, Closed> m_closed;
    // Held while the listener runs, so that it is never called once it has been replaced.
    mutable QMutex m_listenerMutex;
    std::function<void()> m_blockListener;
    // A writer and a hasher for each of four uploads at once.
    static constexpr int writerThreads = 8;
    QThreadPool m_writers;  // last: its end waits for the writers, before the rest goes
};
