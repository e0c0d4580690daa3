#pragma once

#include "ZnConversionOutcome.h"

#include <functional>
#include <optional>

class ZnOutputFile;
class ZnTextSource;
struct ZnConversionContext;

// The frame every text converter runs in: the document opened to be read a piece at a
// time, the result file opened for writing, and whatever went wrong with either turned
// into the outcome of the conversion.
class ZnTextConversion
{
public:
    // Writes the result; returns an outcome only when the conversion ends early.
    using Writer = std::function<std::optional<ZnConversionOutcome>(ZnTextSource&, ZnOutputFile&)>;

    static ZnConversionOutcome run(const ZnConversionContext& context, const Writer& write);
};
