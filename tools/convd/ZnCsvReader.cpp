/*
 * Cuts text into records one character at a time, fetching chunks from the source on demand, so a
 * record or a quoted field may span several chunks. The first broken rule is kept in m_failure and
 * ends reading for good; callers tell it from the end of the document by failure(), as
 * readRecord() returns false for both.
 */
#include "ZnCsvReader.h"

#include "ZnTextSource.h"

ZnCsvReader::ZnCsvReader(ZnTextSource& source) : m_source(source) {}

bool ZnCsvReader::readRecord(QStringList* fields)
{
    fields->clear();
    if (!m_failure.isEmpty())
        return false;
    const qint64 recordLine = m_line;
    QString field;
    bool quoted = false;
    bool inQuotes = false;
    bool readAny = false;
    int recordLength = 0;
    QChar c;
    while (next(&c)) {
        readAny = true;
        if (++recordLength > maxRecordLength)
            return fail(QStringLiteral("the record on line %1 is longer than %2 characters")
                            .arg(recordLine)
                            .arg(maxRecordLength));
        if (c == QLatin1Char('\n'))
            ++m_line;
        if (inQuotes) {
            // A quote inside quotes ends them unless another follows at once: "a""b" yields a"b.
            if (c != QLatin1Char('"'))
                field += c;
            else if (nextIs(QLatin1Char('"')))
                field += c;
            else
                inQuotes = false;
        } else if (c == QLatin1Char('"') && field.isEmpty() && !quoted) {
            quoted = inQuotes = true;
        } else if (c == QLatin1Char(',')) {
            // The comma that would open column 10001 fails here, when 9999 fields are stored and
            // the 10000th is complete.
            if (fields->size() + 1 >= maxColumns)
                return fail(QStringLiteral("the record on line %1 has more than %2 columns")
                                .arg(recordLine)
                                .arg(maxColumns));
            fields->append(field);
            field.clear();
            quoted = false;
        } else if (c == QLatin1Char('\n') || c == QLatin1Char('\r')) {
            if (c == QLatin1Char('\r')) {
                // Takes the LF of a CRLF along, so the pair ends one record and counts as one
                // line; a lone CR ends a record too.
                nextIs(QLatin1Char('\n'));
                ++m_line;
            }
            fields->append(field);
            return true;
        } else {
            field += c;
        }
    }
    if (inQuotes)
        return fail(QStringLiteral("the quoted field of the record on line %1 is never closed").arg(recordLine));
    // A line break at the very end of the document starts no further, empty record.
    if (!readAny)
        return false;
    fields->append(field);
    return true;
}

bool ZnCsvReader::fail(const QString& failure)
{
    m_failure = failure;
    return false;
}

bool ZnCsvReader::next(QChar* c)
{
    if (m_position >= m_buffer.size()) {
        m_buffer.clear();
        m_position = 0;
        while (m_buffer.isEmpty() && !m_source.atEnd())
            m_buffer = m_source.readChunk();
        if (m_buffer.isEmpty())
            return false;
    }
    *c = m_buffer.at(m_position++);
    return true;
}

bool ZnCsvReader::nextIs(QChar expected)
{
    QChar c;
    if (!next(&c))
        return false;
    if (c == expected)
        return true;
    // Stepping back works even across chunks, as next() has just moved m_position to at least 1 in
    // the current buffer.
    --m_position;
    return false;
}
