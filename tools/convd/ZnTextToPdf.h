#pragma once

#include "ZnConversionOutcome.h"

struct ZnConversionContext;

// Plain text, Markdown and HTML to PDF. Plain text keeps its lines in a monospaced font
// (long ones wrap); Markdown is first made into HTML; HTML is laid out as Qt's rich text
// understands it: headings, paragraphs, lists, tables, emphasis, code.
class ZnTextToPdf
{
public:
    static ZnConversionOutcome convertText(const ZnConversionContext& context);
    static ZnConversionOutcome convertMarkdown(const ZnConversionContext& context);
    static ZnConversionOutcome convertHtml(const ZnConversionContext& context);
};
