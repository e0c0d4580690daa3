#include "ZnTextSource.h"

#include "ZnConversionContext.h"

#include <QTextCodec>
#include <QTextDecoder>

ZnTextSource::ZnTextSource(const ZnConversionContext& context)
    : m_context(context)
    , m_file(context.inputPath)
    , m_decoder(QTextCodec::codecForName("UTF-8")->makeDecoder())
{
}

ZnTextSource::~ZnTextSource() = default;

bool ZnTextSource::open()
{
    if (!m_file.open(QIODevice::ReadOnly))
        return false;
    m_size = m_file.size();
    return true;
}

bool ZnTextSource::atEnd() const
{
    return m_failed || m_file.atEnd();
}

bool ZnTextSource::failed() const
{
    return m_failed;
}

QString ZnTextSource::readChunk()
{
    return decode(m_file.read(chunkBytes));
}

bool ZnTextSource::readLine(QString* line)
{
    if (atEnd())
        return false;
    QByteArray bytes = m_file.readLine(maxLineBytes + 1);
    if (bytes.endsWith('\n'))
        bytes.chop(bytes.endsWith("\r\n") ? 2 : 1);
    *line = decode(bytes);
    return !m_failed;
}

QString ZnTextSource::decode(const QByteArray& bytes)
{
    if (m_file.error() != QFileDevice::NoError)
        m_failed = true;
    // 100 belongs to the finished job, so reading never reports more than 99.
    if (m_size > 0)
        m_context.reportProgress(static_cast<int>(m_file.pos() * 99 / m_size));
    return m_decoder->toUnicode(bytes);
}
