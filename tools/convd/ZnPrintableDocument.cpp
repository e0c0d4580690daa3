#include "ZnPrintableDocument.h"

#include <QTextBlock>
#include <QTextCursor>
#include <QVariant>
#include <QVector>

void ZnPrintableDocument::setUntrustedHtml(const QString& html)
{
    setHtml(html);
    removeImages();
}

QVariant ZnPrintableDocument::loadResource(int, const QUrl&)
{
    return QVariant();
}

void ZnPrintableDocument::removeImages()
{
    QVector<QPair<int, int>> images;  // position and length of each image fragment
    for (QTextBlock block = begin(); block.isValid(); block = block.next()) {
        for (auto it = block.begin(); !it.atEnd(); ++it) {
            if (it.fragment().charFormat().isImageFormat())
                images.append({it.fragment().position(), it.fragment().length()});
        }
    }
    QTextCursor cursor(this);
    // From the end, so that the positions still to come stay where they were.
    for (auto image = images.crbegin(); image != images.crend(); ++image) {
        cursor.setPosition(image->first);
        cursor.setPosition(image->first + image->second, QTextCursor::KeepAnchor);
        cursor.removeSelectedText();
    }
}
