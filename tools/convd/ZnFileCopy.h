#pragma once

#include "ZnConversionOutcome.h"

struct ZnConversionContext;

// The conversion of a document to the format it already has: a byte-for-byte copy.
class ZnFileCopy
{
public:
    static ZnConversionOutcome convert(const ZnConversionContext& context);
};
