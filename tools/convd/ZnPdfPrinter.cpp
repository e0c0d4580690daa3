#include "ZnPdfPrinter.h"

#include "ZnConversionContext.h"

#include <QAbstractTextDocumentLayout>
#include <QGuiApplication>
#include <QPageSize>
#include <QPainter>
#include <QPdfWriter>
#include <QTextBlock>
#include <QTextDocument>
#include <QTextFrame>

namespace {

constexpr int blocksBetweenChecks = 64;
// Frame margins are given at the 96 dpi the layout scales from to the writer's resolution.
constexpr qreal marginPixels = 2.0 / 2.54 * 96;

void printPage(QPainter& painter, QTextDocument& document, int index, const QSizeF& page)
{
    painter.save();
    painter.translate(0, -index * page.height());
    const QRectF view(QPointF(0, index * page.height()), page);
    painter.setClipRect(view);
    QAbstractTextDocumentLayout::PaintContext paint;
    paint.clip = view;
    paint.palette.setColor(QPalette::Text, Qt::black);
    document.documentLayout()->draw(&painter, paint);
    painter.restore();
}

} // namespace

QSizeF ZnPdfPrinter::textAreaPixels()
{
    const QSizeF page = QPageSize(QPageSize::A4).sizePixels(96);
    return QSizeF(page.width() - 2 * marginPixels, page.height() - 2 * marginPixels);
}

bool ZnPdfPrinter::available(QString* reason)
{
    if (qobject_cast<QGuiApplication*>(QCoreApplication::instance()))
        return true;
    *reason = QStringLiteral("this program lays out no text: it runs without a QGuiApplication");
    return false;
}

std::optional<ZnConversionOutcome> ZnPdfPrinter::print(QTextDocument& document, QIODevice* device,
                                                       const QString& title, const ZnConversionContext& context)
{
    QPdfWriter writer(device);
    writer.setPageSize(QPageSize(QPageSize::A4));
    writer.setPageMargins(QMarginsF());
    writer.setTitle(title);
    writer.setCreator(QStringLiteral("zn-convd"));
    QPainter painter(&writer);
    if (!painter.isActive())
        return ZnConversionOutcome::unwritableOutput();

    // Laid out in the writer's own units, fonts keep their point sizes on paper.
    document.documentLayout()->setPaintDevice(&writer);
    QTextFrameFormat frame = document.rootFrame()->frameFormat();
    frame.setMargin(marginPixels);
    document.rootFrame()->setFrameFormat(frame);
    const QSizeF page(writer.width(), writer.height());
    document.setPageSize(page);
    if (!layOut(document, context))
        return ZnConversionOutcome::cancelled();

    const int pages = document.pageCount();
    for (int index = 0; index < pages; ++index) {
        if (context.isCancelled())
            return ZnConversionOutcome::cancelled();
        if (index > 0 && !writer.newPage())
            return ZnConversionOutcome::unwritableOutput();
        printPage(painter, document, index, page);
        context.reportProgress(50 + 49 * (index + 1) / pages);
    }
    return painter.end() ? std::nullopt : std::optional<ZnConversionOutcome>(ZnConversionOutcome::unwritableOutput());
}

// Asking for the place of each block lays the document out up to it, a step at a time,
// so that a cancel is seen while a long document is being laid out.
bool ZnPdfPrinter::layOut(QTextDocument& document, const ZnConversionContext& context)
{
    QAbstractTextDocumentLayout* layout = document.documentLayout();
    int count = 0;
    for (QTextBlock block = document.begin(); block.isValid(); block = block.next()) {
        if (++count % blocksBetweenChecks == 0 && context.isCancelled())
            return false;
        layout->blockBoundingRect(block);
    }
    return true;
}
