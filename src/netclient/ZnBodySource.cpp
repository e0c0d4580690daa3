/*
 * Takes a read handle of its own on the file and confines reads to one stretch of it.
 */
#include "netclient/ZnBodySource.h"

std::shared_ptr<const ZnBodySource> ZnBodySource::ofFile(const QFile& file, qint64 offset, qint64 length)
{
    if (offset < 0 || length < 0)
        return nullptr;
    std::shared_ptr<const ZnBodySource> source(new ZnBodySource(file, offset, length));
    return source->m_file.isValid() ? source : nullptr;
}

ZnBodySource::ZnBodySource(const QFile& file, qint64 offset, qint64 length)
    : m_file(file, ZnFileHandle::Read)
    , m_offset(offset)
    , m_length(length)
{
}

bool ZnBodySource::read(qint64 position, char* data, qint64 length) const
{
    // In a stretch of 100 bytes, position 90 allows 10 bytes but not 11, which would belong to
    // what follows.
    return position >= 0 && length >= 0 && position + length <= m_length
           && m_file.readAt(m_offset + position, data, length);
}
