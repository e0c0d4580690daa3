/*
 * Hashes a file through repeated addSlice() calls after start(), with finish() as the single exit
 * that closes the file and fixes the result.
 */
#include "protocol/ZnFileDigest.h"

ZnFileDigest::ZnFileDigest() = default;

void ZnFileDigest::start(const QString& path)
{
    m_file.close();
    m_file.setFileName(path);
    m_hash.reset();
    m_hex.clear();
    m_done = false;
    if (!m_file.open(QIODevice::ReadOnly | QIODevice::Unbuffered))
        finish(false);
}

bool ZnFileDigest::addSlice()
{
    if (m_done)
        return false;
    if (m_slice.size() != SLICE_SIZE)
        m_slice = QByteArray(SLICE_SIZE, Qt::Uninitialized);
    const qint64 length = m_file.read(m_slice.data(), SLICE_SIZE);
    if (length <= 0) {
        // Zero means end of file and keeps the digest; a negative length is a read error and
        // leaves it empty.
        finish(length == 0);
        return false;
    }
    m_hash.addData(m_slice.constData(), length);
    return true;
}

void ZnFileDigest::finish(bool read)
{
    m_file.close();
    m_slice = QByteArray();
    m_done = true;
    if (read)
        m_hex = m_hash.hex();
}
