#include "ZnTextConversion.h"

#include "ZnConversionContext.h"
#include "ZnOutputFile.h"
#include "ZnTextSource.h"

ZnConversionOutcome ZnTextConversion::run(const ZnConversionContext& context, const Writer& write)
{
    ZnTextSource source(context);
    if (!source.open())
        return ZnConversionOutcome::unreadableInput();
    ZnOutputFile output(context.outputPath);
    if (!output.open())
        return ZnConversionOutcome::unwritableOutput();

    if (const std::optional<ZnConversionOutcome> early = write(source, output))
        return *early;
    if (source.failed())
        return ZnConversionOutcome::unreadableInput();
    return output.finish() ? ZnConversionOutcome::success() : ZnConversionOutcome::unwritableOutput();
}
