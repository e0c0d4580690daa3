#pragma once

#include <QString>

// Copies a file to a name that must not exist yet. The staged copies sit in a directory
// that other users may write to, so the target is created exclusively (an existing file or
// a link at that name makes the copy fail, and a link is never followed), it is readable
// by its owner only, and a copy that fails half-way is removed again.
// Only a regular file is copied: a FIFO, a device, a socket or a directory is refused at
// once, without waiting on it, and the copy stops at the size the file had when it was
// opened, so a file that grows while it is read cannot fill the disk.
// The file system copies the bytes where it can: a clone that shares the source's blocks
// (FICLONE). Otherwise they pass through here and are hashed while they are written, so
// that the copy need not be read again for its MD5: a copy inside the kernel followed by
// that second read takes longer than the one pass.
class ZnExclusiveFileCopy
{
public:
    struct Outcome
    {
        bool copied = false;
        // The copy's MD5 as lower-case hex when its bytes passed through here; empty when
        // the file system cloned them.
        QString md5;
    };

    static Outcome copy(const QString& sourcePath, const QString& targetPath);

    // Tests set it to "read" to have the bytes pass through here where a clone would do.
    static constexpr const char* FIRST_WAY_VARIABLE = "ZNTRANSFER_STAGING_COPY";

private:
    // Not BLOCK_SIZE: <linux/fs.h> has a macro of that name.
    static constexpr qint64 COPY_BLOCK_SIZE = 4 * 1024 * 1024;
};
