#pragma once

#include <QSizeF>
#include <QTextDocument>

// A text document to be printed from what a client uploaded. It loads no resources: a
// picture or style sheet the document names, even a local file, stays out of the result,
// so a document cannot read the service's files into a PDF. Images the document carries
// in itself as data: URLs are shown (see ZnDataImage), scaled down to fit the page.
class ZnPrintableDocument : public QTextDocument
{
public:
    using QTextDocument::QTextDocument;

    // setHtml(), then every image dropped that is not carried in the document: Qt's image
    // handler would otherwise load a picture straight from the file its name gives. Images
    // are shown at most as large as area, in layout pixels (at 96 dpi).
    void setUntrustedHtml(const QString& html, const QSizeF& area);

protected:
    QVariant loadResource(int type, const QUrl& name) override;

private:
    struct ImageBudget
    {
        qint64 bytes;
        qint64 pixels;
    };

    void keepEmbeddedImages(const QSizeF& area);
    QImage embeddedImage(const QString& name, ImageBudget* left);
};
