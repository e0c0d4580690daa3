#include "ZnLocalConversions.h"

#include "ZnConversionTable.h"

#include <QRegularExpression>
#include <QSet>

namespace {

const ZnConversionTable& table()
{
    static const ZnConversionTable conversions(!ZnConversionTable::findOfficeProgram().isEmpty());
    return conversions;
}

// The format names the lines mention, left of any remark in parentheses.
QStringList mentionedFormats(const QStringList& lines)
{
    static const QRegularExpression word(QStringLiteral("\\b[a-z0-9]{1,16}\\b"));
    QSet<QString> formats;
    for (const QString& line : lines) {
        const QString named = line.left(line.indexOf(QLatin1Char('(')));
        for (auto it = word.globalMatch(named); it.hasNext();)
            formats.insert(it.next().captured());
    }
    QStringList sorted(formats.cbegin(), formats.cend());
    sorted.sort();
    return sorted;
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
    return !converts(fromType, toFormat) && ZnConversionTable(true).handlesByOffice(fromType, toFormat);
}

QList<QPair<QString, QString>> ZnLocalConversions::pairs()
{
    const QStringList formats = mentionedFormats(describe());
    QList<QPair<QString, QString>> found;
    for (const QString& from : formats) {
        for (const QString& to : formats) {
            if (from != to && converts(from, to))
                found.append({from, to});
        }
    }
    return found;
}
