#include "engine/job/ZnDownloadRange.h"

ZnDownloadRange ZnDownloadRange::next(quint32 requestedSoFar, quint32 fileSize, quint32 chunkSize)
{
    ZnDownloadRange range;
    range.first = requestedSoFar;
    range.last = requestedSoFar + chunkSize < fileSize ? requestedSoFar + chunkSize - 1 : fileSize - 1;
    return range;
}
