/*
 * Folds the ToUnicode maps inside a finished PDF and replaces the file only when that changed
 * something. rewrite() reads the whole file, hands it to folded() and turns what goes wrong into
 * an outcome; folded() walks the PDF's objects with foldFont() and returns its input unchanged
 * when no map differed. That equality is how rewrite() knows to leave the file alone.
 */
#include "ZnSearchablePdf.h"

#include "ZnConversionContext.h"
#include "ZnToUnicodeMap.h"

#include <QFile>
#include <QSaveFile>

#include <qpdf/Buffer.hh>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFObjectHandle.hh>
#include <qpdf/QPDFWriter.hh>

#include <exception>

namespace {

// True when the font's map was changed.
bool foldFont(QPDFObjectHandle font)
{
    // getKey() gives a null object for a font without a map, which isStream() turns away.
    QPDFObjectHandle map = font.getKey("/ToUnicode");
    if (!map.isStream())
        return false;
    const std::shared_ptr<Buffer> data = map.getStreamData(qpdf_dl_generalized);
    const QByteArray cmap(reinterpret_cast<const char*>(data->getBuffer()), static_cast<int>(data->getSize()));
    const QByteArray folded = ZnToUnicodeMap::folded(cmap);
    if (folded == cmap)
        return false;
    // The new data is plain text, hence null for both the filter and its parameters; the writer
    // compresses it later.
    map.replaceStreamData(folded.toStdString(), QPDFObjectHandle::newNull(), QPDFObjectHandle::newNull());
    return true;
}

std::optional<ZnConversionOutcome> failed()
{
    return ZnConversionOutcome::failure(QStringLiteral("conversion_failed"),
                                        QStringLiteral("the PDF's text layer cannot be written"));
}

} // namespace

QByteArray ZnSearchablePdf::folded(const QByteArray& pdf)
{
    QPDF document;
    document.setSuppressWarnings(true);
    document.processMemoryFile("result", pdf.constData(), static_cast<size_t>(pdf.size()));
    bool changed = false;
    // foldFont() stands before changed in the ||, so one changed font does not keep the later ones
    // from being folded.
    for (QPDFObjectHandle object : document.getAllObjects()) {
        if (object.isDictionary() && object.getKey("/Type").isNameAndEquals("/Font"))
            changed = foldFont(object) || changed;
    }
    if (!changed)
        return pdf;
    QPDFWriter writer(document);
    writer.setOutputMemory();
    // Only the new maps are compressed; every other stream is copied as it is.
    writer.setDecodeLevel(qpdf_dl_none);
    writer.setCompressStreams(true);
    writer.write();
    const std::shared_ptr<Buffer> written = writer.getBufferSharedPointer();
    return QByteArray(reinterpret_cast<const char*>(written->getBuffer()), static_cast<int>(written->getSize()));
}

std::optional<ZnConversionOutcome> ZnSearchablePdf::rewrite(const ZnConversionContext& context)
{
    QFile input(context.outputPath);
    if (!input.open(QIODevice::ReadOnly))
        return ZnConversionOutcome::unwritableOutput();
    const QByteArray pdf = input.readAll();
    input.close();
    QByteArray result;
    try {
        result = folded(pdf);
    } catch (const std::exception&) {
        return failed();
    }
    if (result == pdf)
        return std::nullopt;
    if (result.size() > context.outputLimit)
        return ZnConversionOutcome::outputTooLarge(context.outputLimit);
    // QSaveFile writes to a temporary file that replaces the result at commit(), so a failed write
    // leaves the earlier PDF in place.
    QSaveFile output(context.outputPath);
    if (!output.open(QIODevice::WriteOnly) || output.write(result) != result.size() || !output.commit())
        return ZnConversionOutcome::unwritableOutput();
    return std::nullopt;
}
