#include "ZnCsvReader.h"

#include "ZnTextSource.h"

ZnCsvReader::ZnCsvReader(ZnTextSource& source) : m_source(source) {}

bool ZnCsvReader::recordTooLarge() const
{
    return m_tooLarge;
}

bool ZnCsvReader::readRecord(QStringList* fields)
{
    fields->clear();
    QString field;
    bool quoted = false;
    bool inQuotes = false;
    bool readAny = false;
    int recordLength = 0;
    QChar c;
    while (next(&c)) {
        readAny = true;
        if (++recordLength > maxRecordLength) {
            m_tooLarge = true;
            return false;
        }
        if (inQuotes) {
            if (c != QLatin1Char('"'))
                field += c;
            else if (nextIs(QLatin1Char('"')))
                field += c;
            else
                inQuotes = false;
        } else if (c == QLatin1Char('"') && field.isEmpty() && !quoted) {
            quoted = inQuotes = true;
        } else if (c == QLatin1Char(',')) {
            fields->append(field);
            field.clear();
            quoted = false;
        } else if (c == QLatin1Char('\n') || c == QLatin1Char('\r')) {
            if (c == QLatin1Char('\r'))
                nextIs(QLatin1Char('\n'));
            fields->append(field);
            return true;
        } else {
            field += c;
        }
    }
    if (!readAny)
        return false;
    fields->append(field);
    return true;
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
    --m_position;
    return false;
}
