#pragma once

#include "netclient/ZnFileHandle.h"

#include <QtGlobal>

#include <memory>

class QFile;

// A file that the body of a successful reply is written into as it arrives, from an offset
// on, so that it is never held in memory. The sink holds a handle of its own on the file:
// the network thread never writes through a handle that the file's owner has closed, or
// that names another file since, and bytes for a file removed meanwhile go nowhere harmful.
// Writes are positioned, so every attempt of a request starts again at the offset.
class ZnBodySink
{
public:
    // A sink on the open file, from offset on; null when no handle of its own could be had.
    static std::shared_ptr<const ZnBodySink> onFile(const QFile& file, qint64 offset);
    ZnBodySink(const ZnBodySink&) = delete;
    ZnBodySink& operator=(const ZnBodySink&) = delete;

    qint64 offset() const { return m_offset; }
    // Writes the bytes at position bytes past the offset; false unless all were written.
    bool write(qint64 position, const char* data, qint64 length) const;

private:
    ZnBodySink(const QFile& file, qint64 offset);

    const ZnFileHandle m_file;
    const qint64 m_offset;
};
