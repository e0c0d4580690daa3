#pragma once

#include "protocol/ZnApiCall.h"

struct FileRecord;
struct ZnTransferTask;

// The calls of the job phase: commit a conversion job for one stored document, query a
// job, fetch one range of a result and cancel a job.
class ZnJobRequests
{
public:
    static ZnApiCall commit(const ZnTransferTask& task, const FileRecord& record);
    static ZnApiCall query(const QString& jobId);
    static ZnApiCall download(const QString& jobId, const QString& resultFileId, quint32 first,
                              quint32 last);
    static ZnApiCall cancelJob(const QString& jobId);

    static QByteArray commitBody(const ZnTransferTask& task, const FileRecord& record);
};
