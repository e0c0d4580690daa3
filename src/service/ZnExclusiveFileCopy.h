#pragma once

#include <QString>

// Copies a file to a name that must not exist yet. The staged copies sit in a directory
// that other users may write to, so the target is created exclusively (an existing file or
// a link at that name makes the copy fail, and a link is never followed), it is readable
// by its owner only, and a copy that fails half-way is removed again.
// Only a regular file is copied: a FIFO, a device, a socket or a directory is refused at
// once, without waiting on it, and the copy stops at the size the file had when it was
// opened, so a file that grows while it is read cannot fill the disk.
class ZnExclusiveFileCopy
{
public:
    static bool copy(const QString& sourcePath, const QString& targetPath);

private:
    static constexpr qint64 BLOCK_SIZE = 1024 * 1024;
};
