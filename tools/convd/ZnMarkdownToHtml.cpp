/*
 * Builds the whole page before writing any of it, so a document that is refused or cancelled ends
 * with its early outcome and nothing handed to the output.
 */
#include "ZnMarkdownToHtml.h"

#include "ZnMarkdownPage.h"
#include "ZnOutputFile.h"
#include "ZnTextConversion.h"

ZnConversionOutcome ZnMarkdownToHtml::convert(const ZnConversionContext& context)
{
    return ZnTextConversion::run(context, [&context](ZnTextSource& source, ZnOutputFile& output)
                                              -> std::optional<ZnConversionOutcome> {
        ZnMarkdownPage page;
        if (const std::optional<ZnConversionOutcome> early = page.read(source, context))
            return early;
        output.write(page.html());
        return std::nullopt;
    });
}
