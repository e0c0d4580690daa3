#pragma once

#include "ZnConversionOutcome.h"

#include <QByteArray>

#include <optional>

struct ZnConversionContext;

// Makes the text of a PDF that Qt wrote read back as it was written: every font's
// ToUnicode map gets its stand-in characters folded (see ZnToUnicodeMap), and the file is
// written anew with qpdf. Pages, fonts and images stay as they are.
class ZnSearchablePdf
{
public:
    // Rewrites the result at the context's output path in place; an outcome when that
    // fails or the result grows past the job's limit.
    static std::optional<ZnConversionOutcome> rewrite(const ZnConversionContext& context);

    // The PDF with its ToUnicode maps folded; the PDF itself when none needed it. Throws
    // what qpdf throws on a PDF it cannot read.
    static QByteArray folded(const QByteArray& pdf);
};
