#include "ZnFileCopy.h"

#include "ZnConversionContext.h"
#include "ZnOutputFile.h"

#include <QFile>

ZnConversionOutcome ZnFileCopy::convert(const ZnConversionContext& context)
{
    constexpr qint64 chunkBytes = 1024 * 1024;
    QFile input(context.inputPath);
    if (!input.open(QIODevice::ReadOnly))
        return ZnConversionOutcome::unreadableInput();
    ZnOutputFile output(context);
    if (!output.open())
        return ZnConversionOutcome::unwritableOutput();

    const qint64 size = input.size();
    while (!input.atEnd()) {
        if (context.isCancelled())
            return ZnConversionOutcome::cancelled();
        const QByteArray chunk = input.read(chunkBytes);
        if (chunk.isEmpty() && input.error() != QFileDevice::NoError)
            return ZnConversionOutcome::unreadableInput();
        output.write(chunk);
        context.reportProgress(static_cast<int>(input.pos() * 99 / size));
    }
    return output.finish();
}
