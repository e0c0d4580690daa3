#pragma once

#include <QByteArray>
#include <QString>

// The text of a font's ToUnicode CMap, which tells a PDF reader what characters each glyph
// stands for. Qt's PDF writer maps a glyph to the first character whose cmap entry names
// it, so a glyph that a radical or compatibility ideograph shares with a unified ideograph
// reads back as U+2F42 for 文, and a ligature glyph as U+FB01 for "fi": the page looks
// right, but searching or copying its text fails.
class ZnToUnicodeMap
{
public:
    // The CMap with every such target folded to the characters that were written (NFKC,
    // and for the radicals supplement the ideograph Unicode names as its equivalent);
    // the CMap unchanged when no target needs it, or when it cannot be read.
    static QByteArray folded(const QByteArray& cmap);

    // Whether text holds a character that only stands in for others: a CJK radical, a
    // compatibility ideograph or a Latin, Armenian or Hebrew presentation form.
    static bool needsFolding(const QString& text);
};
