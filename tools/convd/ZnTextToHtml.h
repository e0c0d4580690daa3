#pragma once

#include "ZnConversionOutcome.h"

struct ZnConversionContext;

// Plain text to an HTML page that shows it unchanged: escaped, inside <pre>.
class ZnTextToHtml
{
public:
    static ZnConversionOutcome convert(const ZnConversionContext& context);
};
