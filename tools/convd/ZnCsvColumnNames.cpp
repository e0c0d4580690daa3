/*
 * Gives out column keys through distinct(), for the header at construction and for further columns
 * once at() needs them, while m_nextRepetition remembers the keys already taken.
 */
#include "ZnCsvColumnNames.h"

ZnCsvColumnNames::ZnCsvColumnNames(const QStringList& header)
{
    for (const QString& name : header)
        m_names.append(distinct(name.isEmpty() ? QString::number(m_names.size() + 1) : name));
    m_headerColumns = m_names.size();
}

QString ZnCsvColumnNames::at(int column)
{
    while (m_names.size() <= column)
        m_names.append(distinct(QString::number(m_names.size() + 1)));
    return m_names.at(column);
}

QString ZnCsvColumnNames::distinct(const QString& base)
{
    QString name = base;
    int& repetition = m_nextRepetition[base];
    if (repetition > 0) {
        // With the header "a_2", "a", "a", the third column skips the taken "a_2" and becomes
        // "a_3".
        do
            name = QStringLiteral("%1_%2").arg(base).arg(++repetition);
        while (m_nextRepetition.contains(name));
    } else {
        repetition = 1;
    }
    m_nextRepetition.insert(name, qMax(m_nextRepetition.value(name), 1));
    return name;
}
