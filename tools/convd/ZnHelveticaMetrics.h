#pragma once

#include <QChar>

// What the text-to-PDF converter needs to know of the standard Helvetica font: the byte that
// stands for a character in WinAnsiEncoding, and how wide the character is drawn.
class ZnHelveticaMetrics
{
public:
    // '?' for a character the encoding cannot show.
    static char winAnsiByte(QChar c);
    // Advance width in thousandths of the font size. Characters outside ASCII measure as
    // their base letter, or as the widest glyph when they have none, so a line never runs
    // past the margin.
    static int width(QChar c);

private:
    static int asciiWidth(ushort code);
};
