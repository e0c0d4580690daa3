#include "engine/job/ZnDownloadRange.h"

ZnDownloadRange ZnDownloadRange::next(qint64 requestedSoFar, qint64 fileSize, qint64 chunkSize)
{
    ZnDownloadRange range;
    if (fileSize == 0) {
        range.last = UNKNOWN_SIZE_LAST;
        range.sizeKnown = false;
        return range;
    }
    range.first = requestedSoFar;
    // Compared as what is left, so no sum can pass the 64-bit range.
    range.last = fileSize - requestedSoFar > chunkSize ? requestedSoFar + chunkSize - 1 : fileSize - 1;
    return range;
}
