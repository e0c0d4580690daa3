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
        converter.finish();
        output.write(ZnHtml::pageEnd());

        return std::nullopt;
    });
}

ZnMarkdownToHtml::ZnMarkdownToHtml(ZnOutputFile& output) : m_output(output) {}

void ZnMarkdownToHtml::addLine(const QString& line)
{
    if (isFence(line)) {
        endParagraph();
        m_output.write(m_inFence ? QStringLiteral("</code></pre>\n") : QStringLiteral("<pre><code>"));
        m_inFence = !m_inFence;
        return;
    }
    if (m_inFence) {
        m_output.write(ZnHtml::escape(line) + QLatin1Char('\n'));
        return;
    }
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

void ZnMarkdownToHtml::finish()
{
    endParagraph();
    if (m_inFence)
        m_output.write(QStringLiteral("</code></pre>\n"));
}

// Up to three leading blanks and three or more backticks; what follows names the language.
bool ZnMarkdownToHtml::isFence(const QString& line)
{
    static const QRegularExpression fence(QStringLiteral("^ {0,3}```"));
    return fence.match(line).hasMatch();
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
