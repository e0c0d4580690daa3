#pragma once

#include "ZnConversionOutcome.h"

#include <QString>

class ZnOutputFile;
struct ZnConversionContext;

// A small Markdown dialect to HTML: ATX headings ("# Title" to "###### Title"), fenced code
// blocks between lines of three backticks, paragraphs separated by blank lines, and the
// inline markup of ZnMarkdownInline.
class ZnMarkdownToHtml
{
public:
    static ZnConversionOutcome convert(const ZnConversionContext& context);

private:
    explicit ZnMarkdownToHtml(ZnOutputFile& output);

    void addLine(const QString& line);
    void endParagraph();
    // Closes whatever block is open at the end of the document.
    void finish();
    static bool isFence(const QString& line);
    static bool parseHeading(const QString& line, int* level, QString* text);

    // A paragraph longer than this is closed early, so memory stays bounded.
    static constexpr int maxParagraphLength = 1024 * 1024;

    ZnOutputFile& m_output;
    QString m_paragraph;
    bool m_inFence = false;
};
