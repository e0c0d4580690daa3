/*
 * Counts the bytes QFile really took and, once a write would pass the limit, refuses that one and
 * all later ones, even those that would fit.
 */
#include "ZnLimitedFile.h"

ZnLimitedFile::ZnLimitedFile(const QString& path, qint64 limit)
    : QFile(path)
    , m_limit(limit)
{
}

qint64 ZnLimitedFile::writeData(const char* data, qint64 length)
{
    if (m_exceeded || m_written + length > m_limit) {
        m_exceeded = true;
        return -1;
    }
    const qint64 written = QFile::writeData(data, length);
    if (written > 0)
        m_written += written;
    return written;
}
