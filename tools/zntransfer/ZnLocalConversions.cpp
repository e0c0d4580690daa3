/*
 * Answers questions about local conversions from one shared table, built at the first question.
 */
#include "ZnLocalConversions.h"

#include "ZnConversionTable.h"

namespace {

const ZnConversionTable& table()
{
    // The search for the office program runs once per process; a suite installed later goes
    // unnoticed.
    static const ZnConversionTable conversions(!ZnConversionTable::findOfficeProgram().isEmpty());
    return conversions;
}

} // namespace

QStringList ZnLocalConversions::describe()
{
    return table().describe();
}

bool ZnLocalConversions::converts(const QString& fromType, const QString& toFormat)
{
    return table().knows(fromType, toFormat);
}

bool ZnLocalConversions::needsTheOfficeSuite(const QString& fromType, const QString& toFormat)
{
    // The second table is built as if the suite were installed, so a pair only it handles is the
    // suite's.
    return !converts(fromType, toFormat) && ZnConversionTable(true).handlesByOffice(fromType, toFormat);
}

QList<QPair<QString, QString>> ZnLocalConversions::pairs()
{
    const QStringList formats = table().formats();
    QList<QPair<QString, QString>> found;
    for (const QString& from : formats) {
        for (const QString& to : formats) {
            if (from != to && converts(from, to))
                found.append({from, to});
        }
    }
    return found;
}
