#pragma once

#include <QtGlobal>

// The next range of a result file to ask for: at most one chunk from the first byte not
// yet asked for. Positions are 64-bit, so results of 4 GiB and more are fetched whole. A
// file of unknown size (0) is asked for as 0 to 4294967295 in one request, and that one
// request completes it.
struct ZnDownloadRange
{
    static constexpr qint64 UNKNOWN_SIZE_LAST = 4294967295;

    qint64 first = 0;
    qint64 last = 0;
    bool sizeKnown = true;

    // fileSize and chunkSize are not negative, and requestedSoFar is below fileSize unless
    // fileSize is 0.
    static ZnDownloadRange next(qint64 requestedSoFar, qint64 fileSize, qint64 chunkSize);

    // What the file's bytes asked for so far become once this range is asked for.
    qint64 end() const { return sizeKnown ? last + 1 : 0; }
    // The bytes a faithful reply carries; 0 when the file's size was not known.
    qint64 length() const { return sizeKnown ? last - first + 1 : 0; }
};
