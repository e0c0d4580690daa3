#pragma once

#include <QByteArray>
#include <QString>

// An image a document carries in itself as a data: URL, the only images a document may
// show: an image by any other name (a path, file:, http:) would make the service read a
// file or the network for a client. Only PNG, JPEG and GIF are taken, known by their bytes
// whatever the URL claims, within bounds that hold for a document as a whole too.
class ZnDataImage
{
public:
    static constexpr qint64 maxBytes = 8 * 1024 * 1024;           // one image, decoded
    static constexpr qint64 maxDocumentBytes = 10 * 1024 * 1024;  // all of a document's images
    static constexpr qint64 maxPixels = 25 * 1000 * 1000;          // one image, laid out
    static constexpr qint64 maxDocumentPixels = 50 * 1000 * 1000;

    // "image/png", "image/jpeg" or "image/gif" when the bytes begin as such an image does;
    // empty otherwise.
    static QByteArray mediaType(const QByteArray& bytes);
    // The format name Qt's image readers know the bytes by; empty for no known type.
    static QByteArray readerFormat(const QByteArray& bytes);
    // The data: URL that carries the bytes of an image of a known type.
    static QByteArray url(const QByteArray& bytes);
    // The bytes a data: URL carries; empty when the text is no data: URL, cannot be decoded
    // or would decode to more than maxBytes.
    static QByteArray bytes(const QString& url);
};
