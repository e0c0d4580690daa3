#pragma once

#include <QString>
#include <QStringList>

class ZnTextSource;

// Records of a comma-separated document as RFC 4180 describes them: fields in double quotes
// may hold commas, line breaks and doubled quotes; lines end in LF or CRLF.
class ZnCsvReader
{
public:
    explicit ZnCsvReader(ZnTextSource& source);

    // False at the end of the document, or when a record is larger than a record may be
    // (an unclosed quote would otherwise read the rest of the file into memory).
    bool readRecord(QStringList* fields);
    bool recordTooLarge() const;

private:
    bool next(QChar* c);
    bool nextIs(QChar expected);

    static constexpr int maxRecordLength = 16 * 1024 * 1024;

    ZnTextSource& m_source;
    QString m_buffer;
    int m_position = 0;
    bool m_tooLarge = false;
};
