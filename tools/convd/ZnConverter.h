#pragma once

#include "ZnBuiltInConversion.h"
#include "ZnConversionOutcome.h"
#include "ZnConversionTable.h"
#include "ZnOfficeConversion.h"

#include <QString>
#include <QStringList>

struct ZnConversionContext;
struct ZnServiceSettings;

// Picks the conversion for a pair of formats, as ZnConversionTable lists them, and runs it:
// the built-in ones first, then the office suite for office formats. Any other pair fails as "unsupported", and so does a
// document whose bytes contradict its type. Every conversion
// that reads a document runs in a child process (see ZnBuiltInConversion and
// ZnOfficeConversion); only copying a document as it is stays in the service.
class ZnConverter
{
public:
    explicit ZnConverter(const ZnServiceSettings& settings);

    ZnConversionOutcome convert(const ZnConversionContext& context) const;
    // Whether convert() has a way for this pair, rather than refusing it as unsupported.
    bool knows(const QString& inputType, const QString& outputFormat) const;
    // What the service converts, a line each, for people to read.
    QStringList describe() const;

    // Runs a built-in conversion in this process: what the worker process does.
    static ZnConversionOutcome convertHere(const ZnConversionContext& context);

private:
    using Conversion = ZnConversionOutcome (*)(const ZnConversionContext&);
    static Conversion builtIn(const QString& inputType, const QString& outputFormat);
    static ZnConversionOutcome unsupported(const ZnConversionContext& context, const QString& reason);

    ZnOfficeConversion m_office;
    ZnBuiltInConversion m_builtIn;
    ZnConversionTable m_table;
};
