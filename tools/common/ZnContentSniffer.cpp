/*
 * Judges a document twice, by its leading bytes and by its suffix, and compares the answers. The
 * bytes are matched against a signature table first and then tested for being text; the suffix is
 * looked up in a second table. Both sides yield the same display phrases, so equal strings mean
 * agreement and the phrases go straight into the message. fileContradiction() only reads the
 * bounded start of a file and leaves the verdict to contradiction().
 */
#include "ZnContentSniffer.h"

#include <QFile>
#include <QStringList>

namespace {

const QString textKind = QStringLiteral("text");

struct Signature
{
    const char* bytes;
    // Counts the bytes without the literal's closing NUL: the PNG signature is 1 + 3 + 4 = 8.
    int length;
    // Must equal the phrase in suffixKinds() letter for letter, or a correctly named file would be
    // reported as a contradiction.
    const char* kind;
};

const Signature signatures[] = {
    {"\x89PNG\r\n\x1a\n", 8, "a PNG image"},
    {"\xFF\xD8\xFF", 3, "a JPEG image"},
    {"GIF87a", 6, "a GIF image"},
    {"GIF89a", 6, "a GIF image"},
    {"%PDF-", 5, "a PDF document"},
    {"PK\x03\x04", 4, "a ZIP-based office document"},
    {"\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8, "an OLE office document"},
};

struct SuffixKind
{
    QStringList suffixes;
    QString kind;
};

const QList<SuffixKind>& suffixKinds()
{
    static const QList<SuffixKind> kinds = {
        {{QStringLiteral("txt"), QStringLiteral("md"), QStringLiteral("markdown"), QStringLiteral("html"),
          QStringLiteral("htm"), QStringLiteral("csv")},
         textKind},
        {{QStringLiteral("png")}, QStringLiteral("a PNG image")},
        {{QStringLiteral("jpg"), QStringLiteral("jpeg")}, QStringLiteral("a JPEG image")},
        {{QStringLiteral("gif")}, QStringLiteral("a GIF image")},
        {{QStringLiteral("pdf")}, QStringLiteral("a PDF document")},
        {{QStringLiteral("docx"), QStringLiteral("xlsx"), QStringLiteral("pptx"), QStringLiteral("odt"),
          QStringLiteral("ods"), QStringLiteral("odp")},
         QStringLiteral("a ZIP-based office document")},
        {{QStringLiteral("doc"), QStringLiteral("xls"), QStringLiteral("ppt")}, QStringLiteral("an OLE office document")},
    };
    return kinds;
}

bool startsWithByteOrderMark(const QByteArray& start)
{
    return start.startsWith("\xFF\xFE") || start.startsWith("\xFE\xFF") || start.startsWith("\xEF\xBB\xBF");
}

} // namespace

QString ZnContentSniffer::contradiction(const QByteArray& start, const QString& suffix)
{
    const QString expected = suffixKind(suffix);
    // An empty document says nothing of what it is meant to be.
    if (expected.isEmpty() || start.isEmpty())
        return QString();
    const QString found = contentKind(start);
    if (found == expected)
        return QString();
    // Passing all three to one arg() call fills the markers in a single pass, so a percent sign in
    // the suffix is not taken for a marker.
    return QStringLiteral("%1, but .%2 is for %3").arg(found, suffix, expected);
}

QString ZnContentSniffer::fileContradiction(const QString& path, const QString& suffix)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return QString();
    // A failed read gives an empty array, which counts as no contradiction.
    return contradiction(file.read(sniffBytes), suffix);
}

ZnContentSniffer::Utf16 ZnContentSniffer::plainUtf16(const QByteArray& start)
{
    // An odd last byte is left out: five bytes make two pairs.
    const int pairs = start.size() / 2;
    if (pairs == 0)
        return Utf16::No;
    // "Hi" in little-endian is 48 00 69 00: no NUL first, two NULs second, and 2 * 2 >= 2 pairs. A
    // single NUL on the other side rules that order out.
    int nulsFirst = 0;
    int nulsSecond = 0;
    for (int i = 0; i < pairs; ++i) {
        nulsFirst += start.at(2 * i) == '\0';
        nulsSecond += start.at(2 * i + 1) == '\0';
    }
    // Characters beyond Latin-1 have no NUL byte, so half the pairs having one will do.
    if (nulsFirst == 0 && nulsSecond * 2 >= pairs)
        return Utf16::LittleEndian;
    if (nulsSecond == 0 && nulsFirst * 2 >= pairs)
        return Utf16::BigEndian;
    return Utf16::No;
}

QString ZnContentSniffer::contentKind(const QByteArray& start)
{
    // Signatures go before the text test, as a PDF whose start holds no NUL byte would otherwise
    // pass for text.
    for (const Signature& signature : signatures) {
        if (start.startsWith(QByteArray::fromRawData(signature.bytes, signature.length)))
            return QString::fromLatin1(signature.kind);
    }
    if (startsWithByteOrderMark(start) || !start.contains('\0') || plainUtf16(start) != Utf16::No)
        return textKind;
    return QStringLiteral("binary data");
}

QString ZnContentSniffer::suffixKind(const QString& suffix)
{
    // The comparison is case-sensitive: "PNG" is not found, so contradiction() has nothing to hold
    // against the content.
    for (const SuffixKind& entry : suffixKinds()) {
        if (entry.suffixes.contains(suffix))
            return entry.kind;
    }
    return QString();
}
