/*
 * Rewrites the bfchar and bfrange mappings of a ToUnicode CMap so that their targets are ordinary
 * characters. folded() cuts each block's body into tokens, readChars() and readRanges() expand
 * them into one map from source code to text, foldedText() replaces the targets that need it, and
 * charBlocks() writes the map back. Nothing is written before all blocks have been read, so a map
 * is either rebuilt in full or returned untouched. The bytes before the first block and after the
 * last are carried over as they are.
 */
#include "ZnToUnicodeMap.h"

#include <QRegularExpression>
#include <QVector>

#include <algorithm>
#include <iterator>
#include <map>

namespace {

// A PDF reader takes at most this many entries between one beginbfchar and its endbfchar.
constexpr int entriesPerBlock = 100;
// A range wider than any font's glyph count is not one Qt wrote: the map stays as it is.
constexpr uint maxRangeLength = 0x10000;

struct CodeRange
{
    uint first;
    uint last;
};

// Only these blocks are folded: other compatibility characters (superscripts, full-width
// forms) have glyphs of their own and are what the document holds.
constexpr CodeRange foldedBlocks[] = {
    {0x2E80, 0x2FDF},    // CJK radicals supplement, Kangxi radicals
    {0xF900, 0xFAFF},    // CJK compatibility ideographs
    {0xFB00, 0xFB4F},    // alphabetic presentation forms: ﬀ ﬁ ﬂ ﬃ ﬄ ﬅ ﬆ and others
    {0x2F800, 0x2FA1F},  // CJK compatibility ideographs supplement
};

// One row of supplementRadicals. The table is searched by radical, so its rows must stay in
// ascending order of it.
struct Equivalent
{
    uint radical;
    uint ideograph;
};

// NFKC leaves the radicals supplement alone; Unicode names the ideograph each stands for
// (its Equivalent_Unified_Ideograph property, Unicode 14).
constexpr Equivalent supplementRadicals[] = {
    {0x2E81, 0x5382}, {0x2E82, 0x4E5B}, {0x2E83, 0x4E5A}, {0x2E84, 0x4E59}, {0x2E85, 0x4EBB},
    {0x2E86, 0x5182}, {0x2E87, 0x20628}, {0x2E88, 0x5200}, {0x2E89, 0x5202}, {0x2E8A, 0x535C},
    {0x2E8B, 0x353E}, {0x2E8C, 0x5C0F}, {0x2E8D, 0x5C0F}, {0x2E8E, 0x5140}, {0x2E8F, 0x5C23},
    {0x2E90, 0x5C22}, {0x2E91, 0x21BC2}, {0x2E92, 0x5DF3}, {0x2E93, 0x5E7A}, {0x2E94, 0x5F51},
    {0x2E95, 0x5F50}, {0x2E96, 0x5FC4}, {0x2E97, 0x5FC3}, {0x2E98, 0x624C}, {0x2E99, 0x6535},
    {0x2E9B, 0x65E1}, {0x2E9C, 0x65E5}, {0x2E9D, 0x6708}, {0x2E9E, 0x6B7A}, {0x2E9F, 0x6BCD},
    {0x2EA0, 0x6C11}, {0x2EA1, 0x6C35}, {0x2EA2, 0x6C3A}, {0x2EA3, 0x706C}, {0x2EA4, 0x722B},
    {0x2EA5, 0x722B}, {0x2EA6, 0x4E2C}, {0x2EA7, 0x725B}, {0x2EA8, 0x72AD}, {0x2EA9, 0x738B},
    {0x2EAA, 0x24D14}, {0x2EAB, 0x76EE}, {0x2EAC, 0x793A}, {0x2EAD, 0x793B}, {0x2EAE, 0x25AD7},
    {0x2EAF, 0x7CF9}, {0x2EB0, 0x7E9F}, {0x2EB1, 0x7F53}, {0x2EB2, 0x7F52}, {0x2EB3, 0x34C1},
    {0x2EB4, 0x5197}, {0x2EB5, 0x2626B}, {0x2EB6, 0x7F8A}, {0x2EB7, 0x2634C}, {0x2EB8, 0x2634B},
    {0x2EB9, 0x8002}, {0x2EBA, 0x8080}, {0x2EBB, 0x807F}, {0x2EBC, 0x8089}, {0x2EBD, 0x26951},
    {0x2EBE, 0x8279}, {0x2EBF, 0x8279}, {0x2EC0, 0x8279}, {0x2EC1, 0x864E}, {0x2EC2, 0x8864},
    {0x2EC3, 0x8980}, {0x2EC4, 0x897F}, {0x2EC5, 0x89C1}, {0x2EC6, 0x89D2}, {0x2EC7, 0x278B2},
    {0x2EC8, 0x8BA0}, {0x2EC9, 0x8D1D}, {0x2ECA, 0x27FB7}, {0x2ECB, 0x8F66}, {0x2ECC, 0x8FB6},
    {0x2ECD, 0x8FB6}, {0x2ECE, 0x8FB6}, {0x2ECF, 0x9091}, {0x2ED0, 0x9485}, {0x2ED1, 0x9577},
    {0x2ED2, 0x9578}, {0x2ED3, 0x957F}, {0x2ED4, 0x95E8}, {0x2ED5, 0x28E0F}, {0x2ED6, 0x961D},
    {0x2ED7, 0x96E8}, {0x2ED8, 0x9752}, {0x2ED9, 0x97E6}, {0x2EDA, 0x9875}, {0x2EDB, 0x98CE},
    {0x2EDC, 0x98DE}, {0x2EDD, 0x98DF}, {0x2EDE, 0x2967F}, {0x2EDF, 0x98E0}, {0x2EE0, 0x9963},
    {0x2EE1, 0x29810}, {0x2EE2, 0x9A6C}, {0x2EE3, 0x9AA8}, {0x2EE4, 0x9B3C}, {0x2EE5, 0x9C7C},
    {0x2EE6, 0x9E1F}, {0x2EE7, 0x5364}, {0x2EE8, 0x9EA6}, {0x2EE9, 0x9EC4}, {0x2EEA, 0x9EFE},
    {0x2EEB, 0x6589}, {0x2EEC, 0x9F50}, {0x2EED, 0x6B6F}, {0x2EEE, 0x9F7F}, {0x2EEF, 0x7ADC},
    {0x2EF0, 0x9F99}, {0x2EF1, 0x9F9C}, {0x2EF2, 0x4E80}, {0x2EF3, 0x9F9F},
};

// Binary search; 0 means the table has no entry, as for U+2E9A. U+2E87 gives U+20628, which takes
// two UTF-16 units.
uint unifiedIdeograph(uint radical)
{
    const auto* end = std::end(supplementRadicals);
    const auto* found = std::lower_bound(std::begin(supplementRadicals), end, radical,
                                         [](const Equivalent& entry, uint c) { return entry.radical < c; });
    return found != end && found->radical == radical ? found->ideograph : 0;
}

// foldedText() and needsFolding() share this test, so a block added to foldedBlocks is both
// noticed and folded.
bool isStandIn(uint c)
{
    return std::any_of(std::begin(foldedBlocks), std::end(foldedBlocks),
                       [c](const CodeRange& range) { return c >= range.first && c <= range.last; });
}

QString foldedText(const QString& text)
{
    // Works on whole code points, since those from U+2F800 on are surrogate pairs in a QString.
    // The result can be longer than the text: U+FB01 becomes the two letters f and i.
    QString folded;
    for (const uint c : text.toUcs4()) {
        const QString character = QString::fromUcs4(&c, 1);
        // Asked before isStandIn(), which is true for these radicals as well and would send them
        // to NFKC.
        if (const uint ideograph = unifiedIdeograph(c))
            folded += QString::fromUcs4(&ideograph, 1);
        else if (isStandIn(c))
            folded += character.normalized(QString::NormalizationForm_KC);
        else
            folded += character;
    }
    return folded;
}

// A source code as written (its width matters to the reader) and the characters it maps to.
using Mapping = std::map<QByteArray, QString>;

// Two bytes make one unit: 65 87 gives U+6587. Surrogates pass through as they are, and an odd
// last byte is dropped.
QString fromUtf16BigEndian(const QByteArray& bytes)
{
    QString text;
    text.reserve(bytes.size() / 2);
    for (int i = 0; i + 1 < bytes.size(); i += 2) {
        const uchar high = static_cast<uchar>(bytes.at(i));
        const uchar low = static_cast<uchar>(bytes.at(i + 1));
        text += QChar(static_cast<ushort>((high << 8) | low));
    }
    return text;
}

// The reverse of fromUtf16BigEndian(), as hexadecimal digits: the letters f and i give 00660069,
// and U+20628 gives D841DE28.
QByteArray toUtf16BigEndianHex(const QString& text)
{
    QByteArray bytes;
    bytes.reserve(text.size() * 2);
    for (const QChar c : text) {
        bytes += static_cast<char>(c.unicode() >> 8);
        bytes += static_cast<char>(c.unicode() & 0xff);
    }
    return bytes.toHex().toUpper();
}

// The <hex> strings and brackets of a block's body, in order; false on anything else.
bool tokens(const QByteArray& body, QVector<QByteArray>* out)
{
    static const QRegularExpression token(QStringLiteral("\\s*(<[0-9A-Fa-f\\s]*>|\\[|\\])\\s*"));
    const QString text = QString::fromLatin1(body);
    int at = 0;
    while (at < text.size()) {
        // Anchored at the current position, so that a stray character fails the match instead of
        // being skipped.
        const QRegularExpressionMatch match =
            token.match(text, at, QRegularExpression::NormalMatch, QRegularExpression::AnchoredMatchOption);
        if (!match.hasMatch())
            return text.mid(at).trimmed().isEmpty();
        out->append(match.captured(1).toLatin1());
        at = match.capturedEnd();
    }
    return true;
}

// A token is a hex string or a single bracket, so its first character tells which.
bool isHex(const QByteArray& token)
{
    return token.startsWith('<');
}

QByteArray hexBytes(const QByteArray& token)
{
    return QByteArray::fromHex(token.mid(1, token.size() - 2));
}

// Big-endian: 01 2C is 300. Codes of different width can share a value, as 41 and 00 41 do, which
// is why the map is keyed by bytes and not by this number.
uint codeValue(const QByteArray& code)
{
    uint value = 0;
    for (const char byte : code)
        value = (value << 8) | static_cast<uchar>(byte);
    return value;
}

// Writes a value back at the width of the range's first code: 0x41 in two bytes is 00 41.
QByteArray codeBytes(uint value, int width)
{
    QByteArray code(width, '\0');
    for (int i = width - 1; i >= 0; --i, value >>= 8)
        code[i] = static_cast<char>(value & 0xff);
    return code;
}

// Takes pairs of source code and target; an odd count or a bracket makes the block unreadable. A
// code given twice keeps the later target.
bool readChars(const QVector<QByteArray>& body, Mapping* mapping)
{
    if (body.size() % 2 != 0)
        return false;
    for (int i = 0; i < body.size(); i += 2) {
        if (!isHex(body.at(i)) || !isHex(body.at(i + 1)))
            return false;
        (*mapping)[hexBytes(body.at(i))] = fromUtf16BigEndian(hexBytes(body.at(i + 1)));
    }
    return true;
}

// <first> <last> <target>: the target's last unit counts up along the range;
// <first> <last> [<target> ...]: one target for each code.
bool readRanges(const QVector<QByteArray>& body, Mapping* mapping)
{
    for (int i = 0; i < body.size();) {
        // A range has at least three tokens; checking that here lets the third be read below
        // without another test.
        if (i + 2 >= body.size() || !isHex(body.at(i)) || !isHex(body.at(i + 1)))
            return false;
        const QByteArray first = hexBytes(body.at(i));
        const uint from = codeValue(first);
        const uint to = codeValue(hexBytes(body.at(i + 1)));
        // The limit also bounds what one range can add to the map: 65536 entries.
        if (to < from || to - from >= maxRangeLength)
            return false;
        i += 2;
        if (isHex(body.at(i))) {
            QString target = fromUtf16BigEndian(hexBytes(body.at(i++)));
            if (target.isEmpty())
                return false;
            // First 0003, last 0005 and target 0041 map 0003 to A, 0004 to B and 0005 to C.
            for (uint code = from; code <= to; ++code) {
                (*mapping)[codeBytes(code, first.size())] = target;
                target.back() = QChar(static_cast<ushort>(target.back().unicode() + 1));
            }
        } else if (body.at(i) == "[") {
            ++i;
            // The array must hold exactly one target for each code: too few meet the closing
            // bracket or the end here, too many fail the test for the bracket after the loop.
            for (uint code = from; code <= to; ++code, ++i) {
                if (i >= body.size() || !isHex(body.at(i)))
                    return false;
                (*mapping)[codeBytes(code, first.size())] = fromUtf16BigEndian(hexBytes(body.at(i)));
            }
            if (i >= body.size() || body.at(i++) != "]")
                return false;
        } else {
            return false;
        }
    }
    return true;
}

// Ranges come out code by code as well, since folded targets need not count up any more. 250
// mappings make blocks of 100, 100 and 50 entries.
QByteArray charBlocks(const Mapping& mapping)
{
    QByteArray blocks;
    auto entry = mapping.cbegin();
    while (entry != mapping.cend()) {
        QByteArray lines;
        int count = 0;
        for (; entry != mapping.cend() && count < entriesPerBlock; ++entry, ++count)
            lines += '<' + entry->first.toHex().toUpper() + "> <" + toUtf16BigEndianHex(entry->second) + ">\n";
        blocks += QByteArray::number(count) + " beginbfchar\n" + lines + "endbfchar\n";
    }
    blocks.chop(1);  // what followed the last block in the map follows it still
    return blocks;
}

} // namespace

QByteArray ZnToUnicodeMap::folded(const QByteArray& cmap)
{
    // The lazy body and the back reference end a block at the first end keyword of its own kind,
    // so neighbouring blocks stay apart.
    static const QRegularExpression block(QStringLiteral("(\\d+)\\s+begin(bfchar|bfrange)\\b(.*?)\\bend\\2\\b"),
                                          QRegularExpression::DotMatchesEverythingOption);
    // Latin-1 gives one character for each byte, so positions of a match are also byte positions
    // in cmap; the cuts at the end rely on that.
    const QString text = QString::fromLatin1(cmap);
    Mapping mapping;
    int mappingsStart = -1;
    int mappingsEnd = -1;
    for (auto blocks = block.globalMatch(text); blocks.hasNext();) {
        const QRegularExpressionMatch match = blocks.next();
        QVector<QByteArray> body;
        if (!tokens(match.captured(3).toLatin1(), &body))
            return cmap;
        const bool read = match.captured(2) == QLatin1String("bfchar") ? readChars(body, &mapping)
                                                                         : readRanges(body, &mapping);
        if (!read)
            return cmap;
        // The match starts at the entry count before the begin keyword, so the old count goes too;
        // charBlocks() writes its own.
        if (mappingsStart < 0)
            mappingsStart = match.capturedStart();
        mappingsEnd = match.capturedEnd();
    }

    bool changed = false;
    for (auto& entry : mapping) {
        if (needsFolding(entry.second)) {
            entry.second = foldedText(entry.second);
            changed = true;
        }
    }
    if (!changed)
        return cmap;
    // A changed entry means that at least one block matched, so both positions are set. The new
    // blocks replace everything between them, in the order of the codes.
    return cmap.left(mappingsStart) + charBlocks(mapping) + cmap.mid(mappingsEnd);
}

bool ZnToUnicodeMap::needsFolding(const QString& text)
{
    const QVector<uint> characters = text.toUcs4();
    return std::any_of(characters.cbegin(), characters.cend(), isStandIn);
}
