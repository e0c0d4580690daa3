/*
 * Gives the byte and the drawn width of one UTF-16 unit at a time. width() relies on winAnsiByte()
 * to learn whether a character can be shown, so that what is measured matches what is written.
 * Each half of a surrogate pair counts as a character of its own and becomes '?'.
 */
#include "ZnHelveticaMetrics.h"

#include <QString>

namespace {

// Widths of the printable ASCII characters, from the font's metrics, space (32) first.
constexpr short asciiWidths[95] = {
    278, 278, 355, 556, 556, 889, 667, 191, 333, 333, 389, 584, 278, 333, 278, 278,  //  !"#$%&'()*+,-./
    556, 556, 556, 556, 556, 556, 556, 556, 556, 556, 278, 278, 584, 584, 584, 556,  // 0-9:;<=>?
    1015, 667, 667, 722, 722, 667, 611, 778, 722, 278, 500, 667, 556, 833, 722, 778, // @A-O
    667, 778, 722, 667, 611, 722, 667, 944, 667, 667, 611, 278, 278, 278, 469, 556,  // P-Z[\]^_
    333, 556, 556, 500, 556, 556, 278, 556, 556, 222, 222, 500, 222, 833, 556, 556,  // `a-o
    556, 556, 333, 500, 278, 556, 500, 722, 500, 500, 500, 334, 260, 334, 584,       // p-z{|}~
};

// The width of '@', the largest entry in the table above.
constexpr int widestGlyph = 1015;

// WinAnsiEncoding puts these characters in 0x80 to 0x9F, where Latin-1 has controls.
struct WinAnsiExtra
{
    ushort unicode;
    unsigned char byte;
};
constexpr WinAnsiExtra winAnsiExtras[] = {
    {0x20AC, 0x80}, {0x201A, 0x82}, {0x0192, 0x83}, {0x201E, 0x84}, {0x2026, 0x85}, {0x2020, 0x86},
    {0x2021, 0x87}, {0x02C6, 0x88}, {0x2030, 0x89}, {0x0160, 0x8A}, {0x2039, 0x8B}, {0x0152, 0x8C},
    {0x017D, 0x8E}, {0x2018, 0x91}, {0x2019, 0x92}, {0x201C, 0x93}, {0x201D, 0x94}, {0x2022, 0x95},
    {0x2013, 0x96}, {0x2014, 0x97}, {0x02DC, 0x98}, {0x2122, 0x99}, {0x0161, 0x9A}, {0x203A, 0x9B},
    {0x0153, 0x9C}, {0x017E, 0x9E}, {0x0178, 0x9F},
};

} // namespace

char ZnHelveticaMetrics::winAnsiByte(QChar c)
{
    const ushort code = c.unicode();
    // In these two ranges the byte equals the Unicode value; 0x7F to 0x9F must not pass through,
    // since the encoding has other characters there.
    if ((code >= 0x20 && code < 0x7F) || (code >= 0xA0 && code <= 0xFF))
        return static_cast<char>(code);
    for (const WinAnsiExtra& extra : winAnsiExtras) {
        if (extra.unicode == code)
            return static_cast<char>(extra.byte);
    }
    return '?';
}

int ZnHelveticaMetrics::width(QChar c)
{
    const ushort code = c.unicode();
    if (code >= 0x20 && code < 0x7F)
        return asciiWidth(code);
    // A real '?' has returned above, so here it can only mean a character that cannot be encoded.
    if (winAnsiByte(c) == '?')
        return asciiWidth('?');
    // An accented letter decomposes to its base letter first: U+00E9 measures as 'e', 556. The
    // euro sign has no decomposition and gets the widest width.
    const QString decomposed = c.decomposition();
    if (!decomposed.isEmpty() && decomposed.at(0).unicode() >= 0x20 && decomposed.at(0).unicode() < 0x7F)
        return asciiWidth(decomposed.at(0).unicode());
    return widestGlyph;
}

int ZnHelveticaMetrics::asciiWidth(ushort code)
{
    // The code must lie in 0x20 to 0x7E, as there is no check here: 'A' (65) reads entry 33, 667.
    return asciiWidths[code - 0x20];
}
