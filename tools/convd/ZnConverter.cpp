#include "ZnConverter.h"

#include "ZnContentSniffer.h"
#include "ZnConversionContext.h"
#include "ZnCsvToJson.h"
#include "ZnFileCopy.h"
#include "ZnMarkdownToHtml.h"
#include "ZnOfficeFormats.h"
#include "ZnTextToHtml.h"
#include "ZnTextToPdf.h"

#include <QRegularExpression>

ZnConverter::ZnConverter(const ZnServiceSettings& settings) : m_office(settings), m_builtIn(settings) {}

ZnConversionOutcome ZnConverter::convert(const ZnConversionContext& context) const
{
    if (!isFormatName(context.outputFormat))
        return unsupported(context, QStringLiteral("it is not a format name"));
    const QString contradiction = ZnContentSniffer::fileContradiction(context.inputPath, context.inputType);
    if (!contradiction.isEmpty())
        return unsupported(context, QStringLiteral("the document is ") + contradiction);
    if (context.inputType == context.outputFormat)
        return ZnFileCopy::convert(context);
    if (builtIn(context.inputType, context.outputFormat))
        return m_builtIn.convert(context);
    if (!ZnOfficeFormats::handles(context.inputType, context.outputFormat))
        return unsupported(context, QStringLiteral("this service knows no such conversion"));
    return m_office.convert(context);
}

namespace {

struct BuiltInConversion
{
    const char* inputType;
    const char* outputFormat;
    ZnConversionOutcome (*conversion)(const ZnConversionContext&);
};

const BuiltInConversion builtInConversions[] = {
    {"txt", "html", ZnTextToHtml::convert},
    {"txt", "pdf", ZnTextToPdf::convertText},
    {"md", "html", ZnMarkdownToHtml::convert},
    {"markdown", "html", ZnMarkdownToHtml::convert},
    {"md", "pdf", ZnTextToPdf::convertMarkdown},
    {"markdown", "pdf", ZnTextToPdf::convertMarkdown},
    {"html", "pdf", ZnTextToPdf::convertHtml},
    {"htm", "pdf", ZnTextToPdf::convertHtml},
    {"csv", "json", ZnCsvToJson::convert},
};

} // namespace

bool ZnConverter::knows(const QString& inputType, const QString& outputFormat) const
{
    if (!isFormatName(outputFormat))
        return false;
    return builtIn(inputType, outputFormat)
           || (m_office.available() && ZnOfficeFormats::handles(inputType, outputFormat));
}

ZnConversionOutcome ZnConverter::convertHere(const ZnConversionContext& context)
{
    const Conversion conversion = isFormatName(context.outputFormat) && context.inputType != context.outputFormat
                                      ? builtIn(context.inputType, context.outputFormat)
                                      : nullptr;
    if (!conversion)
        return unsupported(context, QStringLiteral("this is no conversion of the service's own"));
    return conversion(context);
}

QStringList ZnConverter::describe() const
{
    QStringList lines;
    for (const BuiltInConversion& entry : builtInConversions)
        lines.append(QStringLiteral("%1 -> %2").arg(QLatin1String(entry.inputType), QLatin1String(entry.outputFormat)));
    lines.append(QStringLiteral("any format -> itself"));
    if (m_office.available())
        lines.append(ZnOfficeFormats::describe());
    return lines;
}

ZnConverter::Conversion ZnConverter::builtIn(const QString& inputType, const QString& outputFormat)
{
    if (inputType == outputFormat)
        return ZnFileCopy::convert;
    for (const BuiltInConversion& entry : builtInConversions) {
        if (inputType == QLatin1String(entry.inputType) && outputFormat == QLatin1String(entry.outputFormat))
            return entry.conversion;
    }
    return nullptr;
}

// The format travels to the office suite's command line, so it must be a plain word.
bool ZnConverter::isFormatName(const QString& text)
{
    static const QRegularExpression formatName(QStringLiteral("^[a-z0-9]{1,16}$"));
    return formatName.match(text).hasMatch();
}

ZnConversionOutcome ZnConverter::unsupported(const ZnConversionContext& context, const QString& reason)
{
    const QString input = context.inputType.isEmpty() ? QStringLiteral("a document without type")
                                                      : QStringLiteral("\"%1\"").arg(context.inputType);
    return ZnConversionOutcome::failure(
        QStringLiteral("unsupported"),
        QStringLiteral("cannot convert %1 to \"%2\": %3").arg(input, context.outputFormat.left(32), reason));
}
