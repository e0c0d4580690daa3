#pragma once

#include "protocol/ZnMd5.h"

#include <QFile>
#include <QString>

// The MD5 of a file, taken one slice at a time, so that whoever drives it can stop between
// two slices: the digest of a GiB input never holds up a stop. Memory stays at one slice.
class ZnFileDigest
{
public:
    static constexpr qint64 SLICE_SIZE = 1 << 20;

    ZnFileDigest();

    // Starts over with the file at path. A file that cannot be read is done at once, with
    // an empty digest.
    void start(const QString& path);
    // Reads the next slice; returns false once the file is read (or could not be).
    bool addSlice();
    bool isDone() const { return m_done; }
    // Lower-case hex; empty when the file could not be read to its end.
    QString hex() const { return m_hex; }

private:
    void finish(bool read);

    QFile m_file;
    ZnMd5 m_hash;
    QByteArray m_slice;
    bool m_done = true;
    QString m_hex;
};
