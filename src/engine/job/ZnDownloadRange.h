#pragma once

#include <QtGlobal>

// The next range of a result file to ask for: at most one chunk from the first byte not
// yet asked for. Positions are unsigned 32-bit and wrap, so a file of unknown size (0)
// is asked for as 0 to 4294967295 in one request.
struct ZnDownloadRange
{
    quint32 first = 0;
    quint32 last = 0;

    static ZnDownloadRange next(quint32 requestedSoFar, quint32 fileSize, quint32 chunkSize);

    quint32 end() const { return last + 1; }
    // The bytes a faithful reply carries; 0 when the file's size was not known.
    quint32 length() const { return last - first + 1; }
};
