#pragma once

#include "ZnConversionOutcome.h"

#include <QByteArray>
#include <QString>
#include <QVector>

class ZnPdfWriter;
struct ZnConversionContext;

// Plain text to a PDF on A4 pages in 10 pt Helvetica: long lines wrap at the right margin,
// preferably at a blank, and a page holds 60 lines. Pages are written as they fill, so only
// one page is held in memory.
class ZnTextToPdf
{
public:
    static ZnConversionOutcome convert(const ZnConversionContext& context);

private:
    explicit ZnTextToPdf(ZnPdfWriter& writer);

    void addLine(const QString& line);
    void addPrintedLine(const QString& text);
    void endPage();
    void finish();
    static int measure(const QString& text, int from, int to);
    static QString expandTabs(const QString& line);
    static QByteArray pdfString(const QString& text);

    ZnPdfWriter& m_writer;
    int m_catalog = 0;
    int m_pageTree = 0;
    int m_font = 0;
    QVector<int> m_pages;
    QByteArray m_content;
    int m_linesOnPage = 0;
};
