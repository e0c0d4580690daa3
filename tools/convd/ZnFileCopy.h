#pragma once

#include "ZnConversionOutcome.h"

struct ZnConversionContext;

// The conversion of a document to the format it already has: the same bytes under the
// result's name, without writing them again where the file system allows. A clone (reflink)
// shares the document's blocks until either is written; where there is none, a second link
// to the document's file does, since both live in the store and neither is written once it
// is complete. Either way removing the document leaves the result whole, and the other way
// round. Where neither works, the bytes are copied. The result counts in the store's quota
// at its full size all the same, so the room a job reserved never falls short.
class ZnFileCopy
{
public:
    static ZnConversionOutcome convert(const ZnConversionContext& context);

private:
    static bool cloneOrLink(const QString& inputPath, const QString& outputPath);
    static ZnConversionOutcome copy(const ZnConversionContext& context);
};
