/*
 * Puts each request through a fixed series of tests, and the first that applies decides the
 * outcome: format name, content against declared type, plain copy, built-in conversion, then
 * office suite. convert() uses the built-in lookup only to learn that such a conversion exists and
 * leaves the work to m_builtIn, while convertHere() calls the function the same lookup returns.
 * Both refuse a pair through unsupported(), so their refusals share one error code and wording.
 */
#include "ZnConverter.h"

#include "ZnContentSniffer.h"
#include "ZnConversionContext.h"
#include "ZnCsvToJson.h"
#include "ZnFileCopy.h"
#include "ZnMarkdownToHtml.h"
#include "ZnOfficeFormats.h"
#include "ZnTextToHtml.h"
#include "ZnTextToPdf.h"

// m_table asks m_office what is available, so m_office must stay declared before m_table: members
// are initialised in the order of their declaration.
ZnConverter::ZnConverter(const ZnServiceSettings& settings)
    : m_office(settings), m_builtIn(settings), m_table(m_office.available())
{
}

ZnConversionOutcome ZnConverter::convert(const ZnConversionContext& context) const
{
    if (!ZnConversionTable::isFormatName(context.outputFormat))
        return unsupported(context, QStringLiteral("it is not a format name"));
    const QString contradiction = ZnContentSniffer::fileContradiction(context.inputPath, context.inputType);
    if (!contradiction.isEmpty())
        return unsupported(context, QStringLiteral("the document is ") + contradiction);
    // Equal types come after the content check, so even a plain copy is refused when the bytes
    // contradict the type, and before the lookup, so such a pair needs no built-in conversion.
    if (context.inputType == context.outputFormat)
        return ZnFileCopy::convert(context);
    if (builtIn(context.inputType, context.outputFormat))
        return m_builtIn.convert(context);
    if (!ZnOfficeFormats::handles(context.inputType, context.outputFormat))
        return unsupported(context, QStringLiteral("this service knows no such conversion"));
    return m_office.convert(context);
}

bool ZnConverter::knows(const QString& inputType, const QString& outputFormat) const
{
    return m_table.knows(inputType, outputFormat);
}

ZnConversionOutcome ZnConverter::convertHere(const ZnConversionContext& context)
{
    // Equal types give a null pointer and so a refusal, as convert() copies those itself.
    const Conversion conversion =
        ZnConversionTable::isFormatName(context.outputFormat) && context.inputType != context.outputFormat
            ? builtIn(context.inputType, context.outputFormat)
            : nullptr;
    if (!conversion)
        return unsupported(context, QStringLiteral("this is no conversion of the service's own"));
    return conversion(context);
}

QStringList ZnConverter::describe() const
{
    return m_table.describe();
}

ZnConverter::Conversion ZnConverter::builtIn(const QString& inputType, const QString& outputFormat)
{
    switch (ZnConversionTable::builtIn(inputType, outputFormat)) {
    case ZnConversionTable::BuiltIn::None:
        return nullptr;
    case ZnConversionTable::BuiltIn::Copy:
        return ZnFileCopy::convert;
    case ZnConversionTable::BuiltIn::TextToHtml:
        return ZnTextToHtml::convert;
    case ZnConversionTable::BuiltIn::TextToPdf:
        return ZnTextToPdf::convertText;
    case ZnConversionTable::BuiltIn::MarkdownToHtml:
        return ZnMarkdownToHtml::convert;
    case ZnConversionTable::BuiltIn::MarkdownToPdf:
        return ZnTextToPdf::convertMarkdown;
    case ZnConversionTable::BuiltIn::HtmlToPdf:
        return ZnTextToPdf::convertHtml;
    case ZnConversionTable::BuiltIn::CsvToJson:
        return ZnCsvToJson::convert;
    }
    return nullptr;
}

ZnConversionOutcome ZnConverter::unsupported(const ZnConversionContext& context, const QString& reason)
{
    // The target may be text that is no format name at all, so the message takes only its first 32
    // characters. One arg() call fills all three places at once, so a "%2" inside a value stays as
    // it is.
    const QString input = context.inputType.isEmpty() ? QStringLiteral("a document without type")
                                                      : QStringLiteral("\"%1\"").arg(context.inputType);
    return ZnConversionOutcome::failure(
        QStringLiteral("unsupported"),
        QStringLiteral("cannot convert %1 to \"%2\": %3").arg(input, context.outputFormat.left(32), reason));
}
