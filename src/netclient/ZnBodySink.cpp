/*
 * Takes a write handle of its own on the file and shifts each write by the sink's offset.
 */
#include "netclient/ZnBodySink.h"

std::shared_ptr<const ZnBodySink> ZnBodySink::onFile(const QFile& file, qint64 offset)
{
    std::shared_ptr<const ZnBodySink> sink(new ZnBodySink(file, offset));
    // The constructor cannot report a failed handle, so it is checked here.
    return sink->m_file.isValid() ? sink : nullptr;
}

ZnBodySink::ZnBodySink(const QFile& file, qint64 offset)
    : m_file(file, ZnFileHandle::Write)
    , m_offset(offset)
{
}

bool ZnBodySink::write(qint64 position, const char* data, qint64 length) const
{
    return m_file.writeAt(m_offset + position, data, length);
}
