#include "ZnOutputFile.h"

ZnOutputFile::ZnOutputFile(const QString& path) : m_file(path) {}

bool ZnOutputFile::open()
{
    return m_file.open(QIODevice::WriteOnly | QIODevice::Truncate);
}

void ZnOutputFile::write(const QByteArray& bytes)
{
    if (!m_failed && m_file.write(bytes) != bytes.size())
        m_failed = true;
}

void ZnOutputFile::write(const QString& text)
{
    write(text.toUtf8());
}

bool ZnOutputFile::finish()
{
    if (!m_failed && !m_file.flush())
        m_failed = true;
    m_file.close();
    return !m_failed && m_file.error() == QFileDevice::NoError;
}
