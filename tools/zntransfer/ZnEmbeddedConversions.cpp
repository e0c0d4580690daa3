/*
 * Answers which conversions exist from one shared converter, built on first use. pairs() takes
 * candidate names from the text of describe() and tests each ordered combination with converts(),
 * so a format that text does not name is not found.
 */
#include "ZnEmbeddedConversions.h"

#include "ZnConverter.h"
#include "ZnServiceSettings.h"

#include <QRegularExpression>
#include <QSet>

namespace {

const ZnConverter& converter()
{
    // Declared before the table, the settings are destroyed after it.
    static const ZnServiceSettings settings;
    static const ZnConverter table(settings);
    return table;
}

// The format names the lines mention, left of any remark in parentheses.
QStringList mentionedFormats(const QStringList& lines)
{
    static const QRegularExpression word(QStringLiteral("\\b[a-z0-9]{1,16}\\b"));
    QSet<QString> formats;
    for (const QString& line : lines) {
        // Without a parenthesis indexOf() gives -1, and left(-1) keeps the whole line.
        const QString named = line.left(line.indexOf(QLatin1Char('(')));
        for (auto it = word.globalMatch(named); it.hasNext();)
            formats.insert(it.next().captured());
    }
    QStringList sorted(formats.cbegin(), formats.cend());
    sorted.sort();
    return sorted;
}

} // namespace

QStringList ZnEmbeddedConversions::describe()
{
    return converter().describe();
}

bool ZnEmbeddedConversions::converts(const QString& fromType, const QString& toFormat)
{
    return converter().knows(fromType, toFormat);
}

QList<QPair<QString, QString>> ZnEmbeddedConversions::pairs()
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
