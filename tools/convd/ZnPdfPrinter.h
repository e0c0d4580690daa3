#pragma once

#include "ZnConversionOutcome.h"

#include <QSizeF>
#include <QString>

#include <optional>

class QIODevice;
class QTextDocument;
struct ZnConversionContext;

// Lays a text document out on A4 pages with 2 cm margins and writes it as PDF with Qt's
// own PDF writer, which embeds the fonts it uses: fontconfig picks, for every character,
// a font that has it. Needs a QGuiApplication in the process (see ZnServiceApplication);
// the service runs it in a worker process of one document, so no two layouts ever share
// the fonts of one process.
class ZnPdfPrinter
{
public:
    // Documents larger than this are not laid out: layout holds all of it in memory.
    static constexpr qint64 maxDocumentBytes = 16 * 1024 * 1024;

    // The part of a page that text and images take, in layout pixels (96 dpi).
    static QSizeF textAreaPixels();

    // False, with the reason, when this process cannot lay text out.
    static bool available(QString* reason);

    // Prints the document to device; an outcome when that ends the conversion early. The
    // document is laid out for a writer that lives only during the call: print it once,
    // then drop it.
    static std::optional<ZnConversionOutcome> print(QTextDocument& document, QIODevice* device,
                                                    const QString& title, const ZnConversionContext& context);

private:
    static bool layOut(QTextDocument& document, const ZnConversionContext& context);
};
