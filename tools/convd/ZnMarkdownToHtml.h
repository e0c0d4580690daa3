#pragma once

#include "ZnConversionOutcome.h"

struct ZnConversionContext;

// Markdown, with GitHub's tables, strikethrough, autolinks and task lists, to a complete
// HTML page titled after its first heading.
class ZnMarkdownToHtml
{
public:
    static ZnConversionOutcome convert(const ZnConversionContext& context);
};
