/*
 * Recognises images by their leading bytes and translates between raw bytes and data: URLs. Media
 * type and reader format come from the same row of one signature table, so they cannot disagree.
 * bytes() does not look at the image type; it applies maxBytes twice, to the encoded length before
 * decoding and to the decoded size after.
 */
#include "ZnDataImage.h"

#include <QUrl>

namespace {

struct ImageType
{
    QByteArray signature;
    const char* mediaType;
    const char* readerFormat;
};

const ImageType imageTypes[] = {
    {QByteArrayLiteral("\x89PNG\r\n\x1a\n"), "image/png", "png"},
    {QByteArrayLiteral("\xff\xd8\xff"), "image/jpeg", "jpeg"},
    {QByteArrayLiteral("GIF87a"), "image/gif", "gif"},
    {QByteArrayLiteral("GIF89a"), "image/gif", "gif"},
};

// The pointer leads into the static table, so it stays valid and is not to be deleted; it is null
// when no signature matches.
const ImageType* typeOf(const QByteArray& bytes)
{
    for (const ImageType& type : imageTypes) {
        if (bytes.startsWith(type.signature))
            return &type;
    }
    return nullptr;
}

QByteArray withoutWhitespace(const QString& text)
{
    QByteArray compact;
    compact.reserve(text.size());
    for (const QChar c : text) {
        // A character outside Latin-1 becomes a NUL byte, which the strict Base64 decoding in
        // bytes() then rejects.
        if (!c.isSpace())
            compact += c.toLatin1();
    }
    return compact;
}

} // namespace

QByteArray ZnDataImage::mediaType(const QByteArray& bytes)
{
    const ImageType* type = typeOf(bytes);
    return type ? QByteArray(type->mediaType) : QByteArray();
}

QByteArray ZnDataImage::readerFormat(const QByteArray& bytes)
{
    const ImageType* type = typeOf(bytes);
    return type ? QByteArray(type->readerFormat) : QByteArray();
}

QByteArray ZnDataImage::url(const QByteArray& bytes)
{
    // Bytes of no known type would leave the media type empty, so the type must be known before
    // calling.
    return "data:" + mediaType(bytes) + ";base64," + bytes.toBase64();
}

QByteArray ZnDataImage::bytes(const QString& url)
{
    if (!url.startsWith(QLatin1String("data:"), Qt::CaseInsensitive))
        return QByteArray();
    const int comma = url.indexOf(QLatin1Char(','));
    if (comma < 0)
        return QByteArray();
    // Skips the five characters of "data:"; "data:image/png;base64,AAAA" gives "image/png;base64".
    const QString header = url.mid(5, comma - 5);
    // Base64 takes four characters for three bytes, percent-encoding up to three for one.
    const qint64 longestEncoding = header.endsWith(QLatin1String(";base64"), Qt::CaseInsensitive)
                                       ? (maxBytes + 2) / 3 * 4
                                       : maxBytes * 3;
    // The extra eighth leaves room for whitespace, which is removed only afterwards. For Base64
    // that makes 11184812 + 1398101 = 12582913 characters, and longer text is refused before it is
    // copied or decoded.
    if (url.size() - comma - 1 > longestEncoding + longestEncoding / 8)
        return QByteArray();
    const QByteArray data = withoutWhitespace(url.mid(comma + 1));
    if (!header.endsWith(QLatin1String(";base64"), Qt::CaseInsensitive)) {
        const QByteArray decoded = QByteArray::fromPercentEncoding(data);
        return decoded.size() <= maxBytes ? decoded : QByteArray();
    }
    // One invalid character fails the whole decoding, so a damaged URL gives nothing rather than
    // part of an image.
    const QByteArray::FromBase64Result decoded =
        QByteArray::fromBase64Encoding(data, QByteArray::AbortOnBase64DecodingErrors);
    return decoded && decoded.decoded.size() <= maxBytes ? decoded.decoded : QByteArray();
}
