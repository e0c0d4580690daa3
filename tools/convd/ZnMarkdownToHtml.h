#pragma once

#include "ZnConversionOutcome.h"

struct ZnConversionContext;

// Markdown, with GitHub's tables, strikethrough, autolinks, task lists and footnotes, to a
// complete HTML page (see ZnMarkdownPage).
class ZnMarkdownToHtml
{
public:
    static ZnConversionOutcome convert(const ZnConversionContext& context);
};
