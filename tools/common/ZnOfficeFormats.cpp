#include "ZnOfficeFormats.h"

#include <QHash>
#include <QSet>

namespace {

struct Family
{
    ZnOfficeFormats::Component component;
    QStringList officeFormats;
    QStringList otherInputs;
    QStringList otherOutputs;
    // Export filters by format, where the suite would not pick a working one by itself.
    QHash<QString, QString> exportFilters;
};

// Text results are UTF-8 without a byte order mark, CSV results UTF-8 with commas and
// double quotes, and HTML results carry their images inside. HTML read as a text document
// opens in the suite's web editor, which knows no word processor format of its own: the
// filters are named for those. Presentations make no HTML: the suite writes a page per
// slide with image files beside it, more than one result can hold.
const QList<Family>& families()
{
    static const QList<Family> table = {
        {{QStringLiteral("writer"), QStringLiteral("word processor"), QStringLiteral("libreoffice-writer")},
         {QStringLiteral("doc"), QStringLiteral("docx"), QStringLiteral("odt"), QStringLiteral("rtf")},
         {QStringLiteral("txt"), QStringLiteral("html")},
         {QStringLiteral("pdf"), QStringLiteral("txt"), QStringLiteral("html"), QStringLiteral("png")},
         {{QStringLiteral("txt"), QStringLiteral("Text (encoded):UTF8,LF,,,false")},
          {QStringLiteral("html"), QStringLiteral("HTML (StarWriter):EmbedImages")},
          {QStringLiteral("doc"), QStringLiteral("MS Word 97")},
          {QStringLiteral("docx"), QStringLiteral("MS Word 2007 XML")},
          {QStringLiteral("rtf"), QStringLiteral("Rich Text Format")},
          {QStringLiteral("png"), QStringLiteral("writer_png_Export")}}},
        {{QStringLiteral("calc"), QStringLiteral("spreadsheet program"), QStringLiteral("libreoffice-calc")},
         {QStringLiteral("xls"), QStringLiteral("xlsx"), QStringLiteral("ods")},
         {QStringLiteral("csv")},
         {QStringLiteral("pdf"), QStringLiteral("csv"), QStringLiteral("html"), QStringLiteral("png")},
         {{QStringLiteral("csv"), QStringLiteral("Text - txt - csv (StarCalc):44,34,76")},
          {QStringLiteral("html"), QStringLiteral("HTML (StarCalc):EmbedImages")}}},
        {{QStringLiteral("impress"), QStringLiteral("presentation program"), QStringLiteral("libreoffice-impress")},
         {QStringLiteral("ppt"), QStringLiteral("pptx"), QStringLiteral("odp")},
         {},
         {QStringLiteral("pdf"), QStringLiteral("png")},
         {}},
    };
    return table;
}

const Family* familyOf(const QString& inputType)
{
    for (const Family& family : families()) {
        if (family.officeFormats.contains(inputType) || family.otherInputs.contains(inputType))
            return &family;
    }
    return nullptr;
}

} // namespace

bool ZnOfficeFormats::handles(const QString& inputType, const QString& outputFormat)
{
    const Family* family = familyOf(inputType);
    if (!family || inputType == outputFormat)
        return false;
    const bool officeInvolved = family->officeFormats.contains(inputType) || family->officeFormats.contains(outputFormat);
    return officeInvolved && (family->officeFormats.contains(outputFormat) || family->otherOutputs.contains(outputFormat));
}

QStringList ZnOfficeFormats::describe()
{
    const QString separator = QStringLiteral(", ");
    QStringList lines;
    for (const Family& family : families()) {
        lines.append(QStringLiteral("%1 -> %2 (through the office suite; one side an office format)")
                         .arg((family.officeFormats + family.otherInputs).join(separator),
                              (family.officeFormats + family.otherOutputs).join(separator)));
    }
    return lines;
}

QString ZnOfficeFormats::exportTarget(const QString& inputType, const QString& outputFormat)
{
    const Family* family = familyOf(inputType);
    const QString filter = family ? family->exportFilters.value(outputFormat) : QString();
    return filter.isEmpty() ? outputFormat : outputFormat + QLatin1Char(':') + filter;
}

ZnOfficeFormats::Component ZnOfficeFormats::componentFor(const QString& inputType)
{
    const Family* family = familyOf(inputType);
    return family ? family->component : Component();
}

QStringList ZnOfficeFormats::formats()
{
    QSet<QString> all;
    for (const Family& family : families()) {
        for (const QStringList* list : {&family.officeFormats, &family.otherInputs, &family.otherOutputs})
            all.unite(QSet<QString>(list->cbegin(), list->cend()));
    }
    return QStringList(all.cbegin(), all.cend());
}
