#include "ZnMarkdownToHtml.h"

#include "ZnConversionContext.h"
#include "ZnHtml.h"
#include "ZnMarkdownInline.h"
#include "ZnOutputFile.h"
#include "ZnTextConversion.h"
#include "ZnTextSource.h"

#include <QRegularExpression>

ZnConversionOutcome ZnMarkdownToHtml::convert(const ZnConversionContext& context)
{
    return ZnTextConversion::run(context, [&context](ZnTextSource& source, ZnOutputFile& output)
                                              -> std::optional<ZnConversionOutcome> {
        output.write(ZnHtml::pageStart());
        ZnMarkdownToHtml converter(output);
        QString line;
        while (source.readLine(&line)) {
            if (context.isCancelled())
                return ZnConversionOutcome::cancelled();
            converter.addLine(line);
        }
        converter.endParagraph();
        output.write(ZnHtml::pageEnd());

        return std::nullopt;
    });
}

ZnMarkdownToHtml::ZnMarkdownToHtml(ZnOutputFile& output) : m_output(output) {}

void ZnMarkdownToHtml::addLine(const QString& line)
{
    int level = 0;
    QString heading;
    if (parseHeading(line, &level, &heading)) {
        endParagraph();
        m_output.write(QStringLiteral("<h%1>%2</h%1>\n").arg(level).arg(ZnMarkdownInline::render(heading)));
        return;
    }
    if (line.trimmed().isEmpty()) {
        endParagraph();
        return;
    }
    if (!m_paragraph.isEmpty())
        m_paragraph += QLatin1Char('\n');
    m_paragraph += line.trimmed();
    if (m_paragraph.size() > maxParagraphLength)
        endParagraph();
}

void ZnMarkdownToHtml::endParagraph()
{
    if (m_paragraph.isEmpty())
        return;
    m_output.write(QStringLiteral("<p>%1</p>\n").arg(ZnMarkdownInline::render(m_paragraph)));
    m_paragraph.clear();
}

bool ZnMarkdownToHtml::parseHeading(const QString& line, int* level, QString* text)
{
    // Up to three leading blanks, one to six '#', a blank, the text, optional closing '#'s.
    static const QRegularExpression heading(QStringLiteral("^ {0,3}(#{1,6})(?:[ \\t]+(.*?))?(?:[ \\t]+#+)?[ \\t]*$"));
    const QRegularExpressionMatch match = heading.match(line);
    if (!match.hasMatch())
        return false;
    *level = match.capturedLength(1);
    *text = match.captured(2);
    return true;
}
