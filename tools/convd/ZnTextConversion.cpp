/*
 * Opens the source, then the output, lets the writer run, and finishes the output only when
 * neither the writer nor the reading ended early.
 */
#include "ZnTextConversion.h"

#include "ZnConversionContext.h"
#include "ZnOutputFile.h"
#include "ZnTextSource.h"

ZnConversionOutcome ZnTextConversion::run(const ZnConversionContext& context, const Writer& write)
{
    ZnTextSource source(context);
    if (!source.open())
        return context.isCancelled() ? ZnConversionOutcome::cancelled() : ZnConversionOutcome::unreadableInput();
    ZnOutputFile output(context);
    if (!output.open())
        return ZnConversionOutcome::unwritableOutput();

    if (const std::optional<ZnConversionOutcome> early = write(source, output))
        return *early;
    // A read error also makes atEnd() true, so the writer may have returned normally on a cut-off
    // text.
    if (source.failed())
        return ZnConversionOutcome::unreadableInput();
    return output.finish();
}
