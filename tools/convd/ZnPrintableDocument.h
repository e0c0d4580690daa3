#pragma once

#include <QTextDocument>

// A text document to be printed from what a client uploaded. It loads no resources and
// keeps no images: a picture or style sheet the document names, even a local file, stays
// out of the result, so a document cannot read the service's files into a PDF.
class ZnPrintableDocument : public QTextDocument
{
public:
    using QTextDocument::QTextDocument;

    // setHtml(), then every image dropped: Qt's image handler would otherwise load a
    // picture straight from the file its name gives.
    void setUntrustedHtml(const QString& html);

protected:
    QVariant loadResource(int type, const QUrl& name) override;

private:
    void removeImages();
};
