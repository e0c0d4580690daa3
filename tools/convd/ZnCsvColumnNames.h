#pragma once

#include <QHash>
#include <QString>
#include <QStringList>

// The keys of a table's columns, distinct whatever a record holds: the header's names,
// an unnamed column called by its number, a repeated name or number given the number of
// its repetition ("a", "a_2"). A record longer than the header names its further columns
// by number too, made distinct from every key given out before.
class ZnCsvColumnNames
{
public:
    explicit ZnCsvColumnNames(const QStringList& header);

    // The key of a column counted from 0; a column past the header gets its key for good
    // the first time it is asked for.
    QString at(int column);
    int headerColumns() const { return m_headerColumns; }

private:
    QString distinct(const QString& base);

    QStringList m_names;
    int m_headerColumns = 0;
    // By every key given out and every base: the next repetition to try, so that a header
    // of many equal names takes linear time.
    QHash<QString, int> m_nextRepetition;
};
