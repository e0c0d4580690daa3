/*
 * Streams a text document into one HTML page: inside the function given to run(), each chunk is
 * escaped and written before the next is read.
 */
#include "ZnTextToHtml.h"

#include "ZnConversionContext.h"
#include "ZnHtml.h"
#include "ZnOutputFile.h"
#include "ZnTextConversion.h"
#include "ZnTextSource.h"

ZnConversionOutcome ZnTextToHtml::convert(const ZnConversionContext& context)
{
    return ZnTextConversion::run(context, [&context](ZnTextSource& source, ZnOutputFile& output)
                                              -> std::optional<ZnConversionOutcome> {
        output.write(ZnHtml::pageStart() + QStringLiteral("<pre>"));
        while (!source.atEnd()) {
            if (context.isCancelled())
                return ZnConversionOutcome::cancelled();
            output.write(ZnHtml::escape(source.readChunk()));
        }
        output.write(QStringLiteral("</pre>\n") + ZnHtml::pageEnd());

        // An empty result leaves the final outcome to run().
        return std::nullopt;
    });
}
