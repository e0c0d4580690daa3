#include "ZnTextToPdf.h"

#include "ZnConversionContext.h"
#include "ZnHelveticaMetrics.h"
#include "ZnOutputFile.h"
#include "ZnTextConversion.h"
#include "ZnPdfWriter.h"
#include "ZnTextSource.h"

#include <QStringList>

namespace {
// A4 in points, 2 cm margins, 10 pt type on 12 pt lines.
constexpr int pageWidth = 595;
constexpr int pageHeight = 842;
constexpr int margin = 56;
constexpr int fontSize = 10;
constexpr int leading = 12;
constexpr int linesPerPage = (pageHeight - 2 * margin) / leading;
// The usable width in the thousandths of the font size that glyph widths are given in.
constexpr int maxLineWidth = (pageWidth - 2 * margin) * 1000 / fontSize;
constexpr int tabWidth = 4;
}

ZnConversionOutcome ZnTextToPdf::convert(const ZnConversionContext& context)
{
    return ZnTextConversion::run(context, [&context](ZnTextSource& source, ZnOutputFile& output)
                                              -> std::optional<ZnConversionOutcome> {
        ZnPdfWriter writer(output);
        ZnTextToPdf converter(writer);
        QString line;
        while (source.readLine(&line)) {
            if (context.isCancelled())
                return ZnConversionOutcome::cancelled();
            converter.addLine(line);
        }
        converter.finish();

        return std::nullopt;
    });
}

ZnTextToPdf::ZnTextToPdf(ZnPdfWriter& writer)
    : m_writer(writer)
    , m_catalog(writer.reserveObject())
    , m_pageTree(writer.reserveObject())
    , m_font(writer.reserveObject())
{
}

void ZnTextToPdf::addLine(const QString& line)
{
    const QString text = expandTabs(line);
    int start = 0;
    int width = 0;
    int lastBlank = -1;
    for (int i = 0; i < text.size(); ++i) {
        const int charWidth = ZnHelveticaMetrics::width(text.at(i));
        while (width + charWidth > maxLineWidth && i > start) {
            const bool atBlank = lastBlank > start;
            addPrintedLine(text.mid(start, (atBlank ? lastBlank : i) - start));
            // The blank a line wraps at is not carried to the next line.
            start = atBlank ? lastBlank + 1 : i;
            lastBlank = -1;
            width = measure(text, start, i);
        }
        if (text.at(i) == QLatin1Char(' '))
            lastBlank = i;
        width += charWidth;
    }
    addPrintedLine(text.mid(start));
}

void ZnTextToPdf::addPrintedLine(const QString& text)
{
    if (m_linesOnPage == 0) {
        m_content = "BT\n/F1 " + QByteArray::number(fontSize) + " Tf\n" + QByteArray::number(leading) + " TL\n"
                    + QByteArray::number(margin) + ' ' + QByteArray::number(pageHeight - margin - fontSize)
                    + " Td\n";
    }
    m_content += pdfString(text) + " Tj T*\n";
    if (++m_linesOnPage == linesPerPage)
        endPage();
}

void ZnTextToPdf::endPage()
{
    if (m_linesOnPage == 0)
        m_content = QByteArray();
    else
        m_content += "ET";
    const int contents = m_writer.reserveObject();
    m_writer.writeStream(contents, m_content);
    const int page = m_writer.reserveObject();
    m_writer.writeObject(page, "<< /Type /Page /Parent " + QByteArray::number(m_pageTree)
                                   + " 0 R /MediaBox [0 0 " + QByteArray::number(pageWidth) + ' '
                                   + QByteArray::number(pageHeight) + "] /Resources << /Font << /F1 "
                                   + QByteArray::number(m_font) + " 0 R >> >> /Contents "
                                   + QByteArray::number(contents) + " 0 R >>");
    m_pages.append(page);
    m_content.clear();
    m_linesOnPage = 0;
}

void ZnTextToPdf::finish()
{
    // An empty document still gets one (blank) page: readers reject a PDF without pages.
    if (m_linesOnPage > 0 || m_pages.isEmpty())
        endPage();
    QByteArrayList kids;
    for (const int page : qAsConst(m_pages))
        kids.append(QByteArray::number(page) + " 0 R");
    m_writer.writeObject(m_pageTree, "<< /Type /Pages /Kids [" + kids.join(' ') + "] /Count "
                                         + QByteArray::number(m_pages.size()) + " >>");
    m_writer.writeObject(m_font, QByteArrayLiteral("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica "
                                                   "/Encoding /WinAnsiEncoding >>"));
    m_writer.writeObject(m_catalog, "<< /Type /Catalog /Pages " + QByteArray::number(m_pageTree) + " 0 R >>");
    m_writer.finish(m_catalog);
}

int ZnTextToPdf::measure(const QString& text, int from, int to)
{
    int width = 0;
    for (int i = from; i < to; ++i)
        width += ZnHelveticaMetrics::width(text.at(i));
    return width;
}

QString ZnTextToPdf::expandTabs(const QString& line)
{
    if (!line.contains(QLatin1Char('\t')))
        return line;
    QString expanded;
    for (const QChar c : line) {
        if (c == QLatin1Char('\t'))
            expanded += QString(tabWidth - expanded.size() % tabWidth, QLatin1Char(' '));
        else
            expanded += c;
    }
    return expanded;
}

QByteArray ZnTextToPdf::pdfString(const QString& text)
{
    QByteArray literal = "(";
    for (const QChar c : text) {
        const char byte = ZnHelveticaMetrics::winAnsiByte(c);
        if (byte == '(' || byte == ')' || byte == '\\')
            literal += '\\';
        literal += byte;
    }
    return literal + ')';
}
