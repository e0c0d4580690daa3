#include "ZnTextToHtml.h"

#include "ZnConversionContext.h"
#include "ZnHtml.h"
#include "ZnOutputFile.h"
#include "ZnTextSource.h"

ZnConversionOutcome ZnTextToHtml::convert(const ZnConversionContext& context)
{
    ZnTextSource source(context);
    if (!source.open())
        return ZnConversionOutcome::unreadableInput();
    ZnOutputFile output(context.outputPath);
    if (!output.open())
        return ZnConversionOutcome::unwritableOutput();

    output.write(ZnHtml::pageStart() + QStringLiteral("<pre>"));
    while (!source.atEnd()) {
        if (context.isCancelled())
            return ZnConversionOutcome::cancelled();
        output.write(ZnHtml::escape(source.readChunk()));
    }
    output.write(QStringLiteral("</pre>\n") + ZnHtml::pageEnd());

    if (source.failed())
        return ZnConversionOutcome::unreadableInput();
    return output.finish() ? ZnConversionOutcome::success() : ZnConversionOutcome::unwritableOutput();
}
