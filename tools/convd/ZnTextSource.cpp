/*
 * Reads a document a chunk at a time and decodes it with an encoding chosen in open().
 * chooseEncoding() looks at the first bytes, may read the file through to test for UTF-8, and sets
 * the decoder with useCodec(), which also puts the file at the start of the text. open() must have
 * succeeded before readChunk(), which uses that decoder. A read error sets m_failed for good and
 * atEnd() is true from then on, so a reading loop ends and failed() tells why.
 */
#include "ZnTextSource.h"

#include "ZnContentSniffer.h"
#include "ZnConversionContext.h"

#include <QTextCodec>
#include <QTextDecoder>

ZnTextSource::ZnTextSource(const ZnConversionContext& context)
    : m_context(context)
    , m_file(context.inputPath)
{
}

ZnTextSource::~ZnTextSource() = default;

bool ZnTextSource::open()
{
    if (!m_file.open(QIODevice::ReadOnly))
        return false;
    m_size = m_file.size();
    if (!chooseEncoding())
        return false;
    m_context.note(QStringLiteral("text read as %1").arg(m_encodingName));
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
    const QByteArray bytes = m_file.read(chunkBytes);
    if (m_file.error() != QFileDevice::NoError)
        m_failed = true;
    // 100 belongs to the finished job, so reading never reports more than 99.
    if (m_size > 0)
        m_context.reportProgress(static_cast<int>(m_file.pos() * 99 / m_size));
    // The decoder keeps the start of a character cut by the chunk's end and completes it with the
    // next chunk.
    return m_decoder->toUnicode(bytes);
}

bool ZnTextSource::chooseEncoding()
{
    // peek() leaves the position at 0. Byte order marks are tried before the guesses, and the
    // UTF-8 test after both, as it may read the whole file.
    const QByteArray start = m_file.peek(3);
    const ZnContentSniffer::Utf16 plainUtf16 = ZnContentSniffer::plainUtf16(m_file.peek(ZnContentSniffer::sniffBytes));
    if (start.startsWith("\xEF\xBB\xBF"))
        useCodec("UTF-8", 3, QStringLiteral("UTF-8 (with a byte order mark)"));
    else if (start.startsWith("\xFF\xFE"))
        useCodec("UTF-16LE", 2, QStringLiteral("UTF-16LE (with a byte order mark)"));
    else if (start.startsWith("\xFE\xFF"))
        useCodec("UTF-16BE", 2, QStringLiteral("UTF-16BE (with a byte order mark)"));
    else if (plainUtf16 == ZnContentSniffer::Utf16::LittleEndian)
        useCodec("UTF-16LE", 0, QStringLiteral("UTF-16LE (without a byte order mark)"));
    else if (plainUtf16 == ZnContentSniffer::Utf16::BigEndian)
        useCodec("UTF-16BE", 0, QStringLiteral("UTF-16BE (without a byte order mark)"));
    else if (isValidUtf8())
        useCodec("UTF-8", 0, QStringLiteral("UTF-8"));
    else if (!m_context.isCancelled() && !m_failed)
        useCodec("Windows-1252", 0, QStringLiteral("Windows-1252, as it is not valid UTF-8"));
    // No decoder is set when the UTF-8 test stopped on a cancel, so open() fails and its caller
    // asks isCancelled() for the reason.
    return m_decoder && !m_failed;
}

// Reads the whole document once: whether it is UTF-8 can only be known at its end.
bool ZnTextSource::isValidUtf8()
{
    const std::unique_ptr<QTextDecoder> probe(QTextCodec::codecForName("UTF-8")->makeDecoder());
    while (!m_file.atEnd()) {
        if (m_context.isCancelled())
            return false;
        probe->toUnicode(m_file.read(chunkBytes));
        if (m_file.error() != QFileDevice::NoError)
            m_failed = true;
        if (probe->hasFailure() || m_failed)
            return false;
    }
    // A sequence cut off by the end of the file is not valid either.
    return probe->toUnicode(QByteArray()).isEmpty() && !probe->hasFailure() && !probe->needsMoreData();
}

// After isValidUtf8() the file no longer stands at its start, so the seek is needed even with a
// mark length of 0.
void ZnTextSource::useCodec(const char* codecName, int byteOrderMarkLength, const QString& encodingName)
{
    // The mark is skipped here, so the decoder sees the text alone.
    if (!m_file.seek(byteOrderMarkLength)) {
        m_failed = true;
        return;
    }
    m_decoder.reset(QTextCodec::codecForName(codecName)->makeDecoder(QTextCodec::IgnoreHeader));
    m_encodingName = encodingName;
}
