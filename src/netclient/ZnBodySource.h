#pragma once

#include "netclient/ZnFileHandle.h"

#include <QtGlobal>

#include <memory>

class QFile;

// A stretch of a file that a request's body is read from as it goes out, a piece at a time
// straight into libcurl's send buffer: the block is never held in memory nor copied twice.
// The source holds a handle of its own on the file, so the file's owner may close its own
// at any time. Reads are positioned, so every attempt of a request, and every rewind
// libcurl makes, reads the same bytes.
class ZnBodySource
{
public:
    // The stretch of length bytes from offset on of the open file; null when no handle of
    // its own could be had.
    static std::shared_ptr<const ZnBodySource> ofFile(const QFile& file, qint64 offset, qint64 length);
    ZnBodySource(const ZnBodySource&) = delete;
    ZnBodySource& operator=(const ZnBodySource&) = delete;

    qint64 length() const { return m_length; }
    // Reads length bytes from position bytes into the stretch on; false unless all of them
    // were there to read.
    bool read(qint64 position, char* data, qint64 length) const;

private:
    ZnBodySource(const QFile& file, qint64 offset, qint64 length);

    const ZnFileHandle m_file;
    const qint64 m_offset;
    const qint64 m_length;
};
