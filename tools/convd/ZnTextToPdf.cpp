#include "ZnTextToPdf.h"

#include "ZnConversionContext.h"
#include "ZnMarkdownPage.h"
#include "ZnOutputFile.h"
#include "ZnPdfPrinter.h"
#include "ZnPrintableDocument.h"
#include "ZnSearchablePdf.h"
#include "ZnTextConversion.h"
#include "ZnTextSource.h"

#include <QRegularExpression>
#include <QTextOption>

namespace {

constexpr qreal textPointSize = 10;
constexpr int tabColumns = 8;

enum class Kind { PlainText, Markdown, Html };

QFont documentFont(Kind kind)
{
    QFont font(kind == Kind::PlainText ? QStringLiteral("DejaVu Sans Mono") : QStringLiteral("DejaVu Sans"));
    font.setStyleHint(kind == Kind::PlainText ? QFont::TypeWriter : QFont::SansSerif);
    font.setPointSizeF(textPointSize);
    return font;
}

// Code keeps its own font, a table its rules and deleted text its line through, as a
// browser would show them; Qt's rich text gives none of them by default.
const char* const richTextStyle =
    "code, pre, tt, kbd, samp { font-family: 'DejaVu Sans Mono', monospace; }"
    "del, strike { text-decoration: line-through; }"
    "table { border-collapse: collapse; }"
    "th, td { border: 1px solid #999999; padding: 2px 6px; }";

// Qt's rich text shows no form controls: a task list's boxes become ballot box characters.
QString withBallotBoxes(QString html)
{
    html.replace(QLatin1String("<input type=\"checkbox\" checked=\"\" disabled=\"\" />"), QStringLiteral("\u2611"));
    html.replace(QLatin1String("<input type=\"checkbox\" disabled=\"\" />"), QStringLiteral("\u2610"));
    return html;
}

std::optional<ZnConversionOutcome> readAll(ZnTextSource& source, const ZnConversionContext& context, QString* text)
{
    if (source.size() > ZnPdfPrinter::maxDocumentBytes)
        return ZnConversionOutcome::failure(
            QStringLiteral("too_large"),
            QStringLiteral("a document laid out as PDF may take at most %1 bytes").arg(ZnPdfPrinter::maxDocumentBytes));
    while (!source.atEnd()) {
        if (context.isCancelled())
            return ZnConversionOutcome::cancelled();
        *text += source.readChunk();
    }
    return std::nullopt;
}

// Qt lays out nested tables in time that doubles with each level: a page of them takes
// minutes (twelve levels take half a second, sixteen seven). Deeper than this no document
// needs; the time limit stays the last word.
constexpr int maxTableNesting = 12;

int tableNesting(const QString& html)
{
    static const QRegularExpression tableTag(QStringLiteral("<(/?)table\\b"),
                                             QRegularExpression::CaseInsensitiveOption);
    int depth = 0;
    int deepest = 0;
    for (auto tags = tableTag.globalMatch(html); tags.hasNext();) {
        depth = tags.next().capturedLength(1) == 0 ? depth + 1 : qMax(0, depth - 1);
        deepest = qMax(deepest, depth);
    }
    return deepest;
}

// Tab stops of the layout would be measured in the writer's units, unknown here; columns
// of spaces keep a monospaced text aligned as it was written.
QString expandTabs(const QString& text)
{
    QString expanded;
    expanded.reserve(text.size());
    int column = 0;
    for (const QChar c : text) {
        if (c == QLatin1Char('\t')) {
            const int spaces = tabColumns - column % tabColumns;
            expanded += QString(spaces, QLatin1Char(' '));
            column += spaces;
        } else {
            expanded += c;
            column = c == QLatin1Char('\n') ? 0 : column + 1;
        }
    }
    return expanded;
}

void setPlainText(ZnPrintableDocument& document, const QString& text)
{
    QTextOption option = document.defaultTextOption();
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    document.setDefaultTextOption(option);
    document.setPlainText(expandTabs(text));
}

ZnConversionOutcome convert(const ZnConversionContext& context, Kind kind)
{
    QString reason;
    if (!ZnPdfPrinter::available(&reason))
        return ZnConversionOutcome::failure(QStringLiteral("unsupported"), reason);
    const auto write = [&context, kind](ZnTextSource& source,
                                        ZnOutputFile& output) -> std::optional<ZnConversionOutcome> {
        ZnPrintableDocument document;
        document.setDefaultFont(documentFont(kind));
        document.setDefaultStyleSheet(QString::fromLatin1(richTextStyle));
        QString title;
        if (kind == Kind::Markdown) {
            ZnMarkdownPage page;
            if (const std::optional<ZnConversionOutcome> early = page.read(source, context))
                return early;
            title = page.title();
            document.setUntrustedHtml(withBallotBoxes(page.html()), ZnPdfPrinter::textAreaPixels());
        } else {
            QString text;
            if (const std::optional<ZnConversionOutcome> early = readAll(source, context, &text))
                return early;
            if (kind == Kind::PlainText) {
                setPlainText(document, text);
            } else {
                if (tableNesting(text) > maxTableNesting)
                    return ZnConversionOutcome::failure(
                        QStringLiteral("conversion_failed"),
                        QStringLiteral("tables nest deeper than the %1 levels laid out").arg(maxTableNesting));
                document.setUntrustedHtml(text, ZnPdfPrinter::textAreaPixels());
                title = document.metaInformation(QTextDocument::DocumentTitle);
            }
        }
        if (context.isCancelled())
            return ZnConversionOutcome::cancelled();
        return ZnPdfPrinter::print(document, output.device(), title, context);
    };
    const ZnConversionOutcome outcome = ZnTextConversion::run(context, write);
    if (!outcome.succeeded)
        return outcome;
    return ZnSearchablePdf::rewrite(context).value_or(outcome);
}

} // namespace

ZnConversionOutcome ZnTextToPdf::convertText(const ZnConversionContext& context)
{
    return convert(context, Kind::PlainText);
}

ZnConversionOutcome ZnTextToPdf::convertMarkdown(const ZnConversionContext& context)
{
    return convert(context, Kind::Markdown);
}

ZnConversionOutcome ZnTextToPdf::convertHtml(const ZnConversionContext& context)
{
    return convert(context, Kind::Html);
}
