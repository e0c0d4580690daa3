#pragma once

#include "protocol/ZnApiCall.h"

class QFileInfo;
class ZnBodySource;
struct ZnTransferTask;

// The calls of the upload phase: open an upload (or learn that the service already holds
// the content), send one block, close the upload, cancel it, and start from a document in
// cloud storage.
class ZnUploadRequests
{
public:
    // Block offsets and sizes travel as signed 32-bit numbers: no byte of a document may lie
    // past this one.
    static constexpr qint64 LARGEST_DOCUMENT_SIZE = 0x7fffffff;

    static const QString uploadPath;
    static const QString cloudUploadPath;

    // md5: the whole input's digest as lower-case hex (see ZnFileDigest), empty when unknown.
    static ZnApiCall startUpload(const QFileInfo& input, const QString& md5);
    static ZnApiCall startUploadCloud(const ZnTransferTask& task);
    // The block is read from its file as it goes out.
    static ZnApiCall uploadDataBlock(const QString& uploadId, qint32 part,
                                     const std::shared_ptr<const ZnBodySource>& block);
    static ZnApiCall endUpload(const QString& uploadId);
    static ZnApiCall cancelDataBlockUpload(const QString& uploadId);

    static QString encodeName(const QString& fileName);
};
