#pragma once

#include "protocol/ZnApiCall.h"

struct ZnDownloadRange;
struct ZnTransferTask;

// The calls of the job phase: commit a conversion job for one stored document, query a
// job, fetch one range of a result and cancel a job.
class ZnJobRequests
{
public:
    // index: the document's entry in the task's files and passwords; -1 for a cloud source.
    static ZnApiCall commit(const ZnTransferTask& task, qint32 index, const QString& fileId);
    static ZnApiCall query(const QString& jobId);
    // A range reply may bring the range's bytes and no more; a short range leaves room for
    // the service's error page, whose status then says what went wrong.
    static constexpr qint64 ERROR_PAGE_ALLOWANCE = 64 * 1024;

    static ZnApiCall download(const QString& jobId, const QString& resultFileId,
                              const ZnDownloadRange& range);
    static qint64 rangeReplyLimit(const ZnDownloadRange& range);
    static ZnApiCall cancelJob(const QString& jobId);

    static QByteArray commitBody(const ZnTransferTask& task, qint32 index, const QString& fileId);
};
