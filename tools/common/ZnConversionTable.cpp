/*
 * Decides which pairs of formats can be converted from two sources: a fixed list of built-in
 * pairs, with the rule that a format copies to itself, and the office suite's table, consulted
 * only when the constructor was told that a suite is installed. That flag is the object's only
 * state, so the built-in lookup is static. The listings for people walk the same list as the
 * lookup, so a row added there appears in both.
 */
#include "ZnConversionTable.h"

#include "ZnOfficeFormats.h"

#include <QRegularExpression>
#include <QSet>
#include <QStandardPaths>

namespace {

struct BuiltInPair
{
    const char* inputType;
    const char* outputFormat;
    ZnConversionTable::BuiltIn conversion;
};

// Rows match exactly and know no aliases, which is why "md" and "markdown" each have their own.
const BuiltInPair builtInPairs[] = {
    {"txt", "html", ZnConversionTable::BuiltIn::TextToHtml},
    {"txt", "pdf", ZnConversionTable::BuiltIn::TextToPdf},
    {"md", "html", ZnConversionTable::BuiltIn::MarkdownToHtml},
    {"markdown", "html", ZnConversionTable::BuiltIn::MarkdownToHtml},
    {"md", "pdf", ZnConversionTable::BuiltIn::MarkdownToPdf},
    {"markdown", "pdf", ZnConversionTable::BuiltIn::MarkdownToPdf},
    {"html", "pdf", ZnConversionTable::BuiltIn::HtmlToPdf},
    {"htm", "pdf", ZnConversionTable::BuiltIn::HtmlToPdf},
    {"csv", "json", ZnConversionTable::BuiltIn::CsvToJson},
};

} // namespace

ZnConversionTable::ZnConversionTable(bool officeSuiteInstalled) : m_office(officeSuiteInstalled) {}

QString ZnConversionTable::findOfficeProgram()
{
    // The order is a preference: "libreoffice" is looked for only when "soffice" is not found.
    for (const QString& name : {QStringLiteral("soffice"), QStringLiteral("libreoffice")}) {
        const QString program = QStandardPaths::findExecutable(name);
        if (!program.isEmpty())
            return program;
    }
    return QString();
}

bool ZnConversionTable::isFormatName(const QString& text)
{
    // "pdf" passes; "PDF", "tar.gz" and an empty text do not.
    static const QRegularExpression formatName(QStringLiteral("^[a-z0-9]{1,16}$"));
    return formatName.match(text).hasMatch();
}

ZnConversionTable::BuiltIn ZnConversionTable::builtIn(const QString& inputType, const QString& outputFormat)
{
    // Equal names count as a copy even when no table lists the format, so "xyz" to "xyz" gives
    // Copy.
    if (inputType == outputFormat)
        return BuiltIn::Copy;
    for (const BuiltInPair& pair : builtInPairs) {
        if (inputType == QLatin1String(pair.inputType) && outputFormat == QLatin1String(pair.outputFormat))
            return pair.conversion;
    }
    return BuiltIn::None;
}

bool ZnConversionTable::handlesByOffice(const QString& inputType, const QString& outputFormat) const
{
    return m_office && ZnOfficeFormats::handles(inputType, outputFormat);
}

bool ZnConversionTable::knows(const QString& inputType, const QString& outputFormat) const
{
    // This test has to come before builtIn(), whose copy rule would otherwise accept any text
    // paired with itself.
    if (!isFormatName(outputFormat))
        return false;
    return builtIn(inputType, outputFormat) != BuiltIn::None || handlesByOffice(inputType, outputFormat);
}

QStringList ZnConversionTable::formats() const
{
    // A set, because formats recur: "html" is a result of "txt" and an input for "pdf".
    QSet<QString> all;
    for (const BuiltInPair& pair : builtInPairs)
        all << QLatin1String(pair.inputType) << QLatin1String(pair.outputFormat);
    if (m_office) {
        const QStringList office = ZnOfficeFormats::formats();
        all.unite(QSet<QString>(office.cbegin(), office.cend()));
    }
    QStringList sorted(all.cbegin(), all.cend());
    // A QSet has no dependable order; sorting keeps the list the same from run to run.
    sorted.sort();
    return sorted;
}

QStringList ZnConversionTable::describe() const
{
    QStringList lines;
    for (const BuiltInPair& pair : builtInPairs)
        lines.append(QStringLiteral("%1 -> %2").arg(QLatin1String(pair.inputType), QLatin1String(pair.outputFormat)));
    lines.append(QStringLiteral("any format -> itself"));
    if (m_office)
        lines.append(ZnOfficeFormats::describe());
    return lines;
}
