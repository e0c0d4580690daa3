/*
 * Gathers a converter's writes in a size-limited file and turns whatever went wrong into one
 * outcome at the end.
 */
#include "ZnOutputFile.h"

#include "ZnConversionContext.h"

ZnOutputFile::ZnOutputFile(const ZnConversionContext& context) : m_file(context.outputPath, context.outputLimit) {}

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

ZnConversionOutcome ZnOutputFile::finish()
{
    const bool flushed = m_file.flush();
    m_file.close();
    // Asked before the failure flag, so that an exceeded limit is reported as such even when a
    // write has failed too.
    if (m_file.limitExceeded())
        return ZnConversionOutcome::outputTooLarge(m_file.limit());
    if (m_failed || !flushed || m_file.error() != QFileDevice::NoError)
        return ZnConversionOutcome::unwritableOutput();
    return ZnConversionOutcome::success();
}
