#include "ZnPrintableDocument.h"

#include "ZnDataImage.h"

#include <QBuffer>
#include <QImage>
#include <QImageReader>
#include <QTextBlock>
#include <QTextCursor>
#include <QUrl>
#include <QVariant>
#include <QVector>

namespace {

struct ImageFragment
{
    int position;
    int length;
    QTextImageFormat format;
};

QVector<ImageFragment> imageFragments(const QTextDocument& document)
{
    QVector<ImageFragment> images;
    for (QTextBlock block = document.begin(); block.isValid(); block = block.next()) {
        for (auto it = block.begin(); !it.atEnd(); ++it) {
            const QTextCharFormat format = it.fragment().charFormat();
            if (format.isImageFormat())
                images.append({it.fragment().position(), it.fragment().length(), format.toImageFormat()});
        }
    }
    return images;
}

// The size the document asks for (one side given scales the other), no larger than area.
QSizeF shownSize(const QTextImageFormat& format, const QSize& natural, const QSizeF& area)
{
    QSizeF size = natural;
    if (format.width() > 0 && format.height() > 0)
        size = QSizeF(format.width(), format.height());
    else if (format.width() > 0)
        size = QSizeF(format.width(), format.width() * natural.height() / natural.width());
    else if (format.height() > 0)
        size = QSizeF(format.height() * natural.width() / natural.height(), format.height());
    return size.width() > area.width() || size.height() > area.height()
               ? size.scaled(area, Qt::KeepAspectRatio)
               : size;
}

} // namespace

void ZnPrintableDocument::setUntrustedHtml(const QString& html, const QSizeF& area)
{
    setHtml(html);
    keepEmbeddedImages(area);
}

QVariant ZnPrintableDocument::loadResource(int, const QUrl&)
{
    return QVariant();
}

void ZnPrintableDocument::keepEmbeddedImages(const QSizeF& area)
{
    const QVector<ImageFragment> images = imageFragments(*this);
    ImageBudget left{ZnDataImage::maxDocumentBytes, ZnDataImage::maxDocumentPixels};
    QVector<bool> shown;
    QTextCursor cursor(this);
    for (const ImageFragment& fragment : images) {
        const QImage image = embeddedImage(fragment.format.name(), &left);
        shown.append(!image.isNull());
        if (image.isNull())
            continue;
        const QUrl name(fragment.format.name());
        addResource(QTextDocument::ImageResource, name, image);
        QTextImageFormat format = fragment.format;
        const QSizeF size = shownSize(format, image.size(), area);
        format.setWidth(size.width());
        format.setHeight(size.height());
        cursor.setPosition(fragment.position);
        cursor.setPosition(fragment.position + fragment.length, QTextCursor::KeepAnchor);
        cursor.setCharFormat(format);
    }
    // From the end, so that the positions still to come stay where they were.
    for (int index = images.size() - 1; index >= 0; --index) {
        if (shown.at(index))
            continue;
        cursor.setPosition(images.at(index).position);
        cursor.setPosition(images.at(index).position + images.at(index).length, QTextCursor::KeepAnchor);
        cursor.removeSelectedText();
    }
}

// The image a data: URL carries, when it is of a known type and within what is left of
// the document's budget; a null image otherwise. Its size is read before its pixels, so
// that a small file claiming a huge picture is never decoded.
QImage ZnPrintableDocument::embeddedImage(const QString& name, ImageBudget* left)
{
    QByteArray bytes = ZnDataImage::bytes(name);
    const QByteArray format = ZnDataImage::readerFormat(bytes);
    if (format.isEmpty() || bytes.size() > left->bytes)
        return QImage();
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer, format);
    const QSize size = reader.size();
    const qint64 pixels = qint64(size.width()) * size.height();
    if (size.isEmpty() || pixels > ZnDataImage::maxPixels || pixels > left->pixels)
        return QImage();
    QImage image;
    if (!reader.read(&image) || image.size() != size)
        return QImage();
    left->bytes -= bytes.size();
    left->pixels -= pixels;
    return image;
}
