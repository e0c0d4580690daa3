#pragma once

#include <QString>
#include <QStringList>

class ZnTextSource;

// Records of a comma-separated document as RFC 4180 describes them: fields in double quotes
// may hold commas, line breaks and doubled quotes; lines end in LF or CRLF. Reading stops
// at the first record that breaks a rule, and failure() says which and where.
class ZnCsvReader
{
public:
    static constexpr int maxRecordLength = 16 * 1024 * 1024;
    static constexpr int maxColumns = 10000;

    explicit ZnCsvReader(ZnTextSource& source);

    // False at the end of the document or at a record that breaks a rule.
    bool readRecord(QStringList* fields);
    // Empty unless reading stopped at a broken record.
    QString failure() const { return m_failure; }

private:
    bool next(QChar* c);
    bool nextIs(QChar expected);
    bool fail(const QString& failure);

    ZnTextSource& m_source;
    QString m_buffer;
    int m_position = 0;
    qint64 m_line = 1;  // where the record being read starts
    QString m_failure;
};
