#pragma once

#include "ZnConversionOutcome.h"
#include "ZnOfficeConversion.h"

#include <QString>
#include <QStringList>

struct ZnConversionContext;

// Picks the conversion for a pair of formats and runs it: the built-in ones first, then the
// office suite for office formats. Any other pair fails as "unsupported".
class ZnConverter
{
public:
    explicit ZnConverter(const ZnOfficeConversion& office);

    ZnConversionOutcome convert(const ZnConversionContext& context) const;
    // Whether convert() has a way for this pair, rather than refusing it as unsupported.
    bool knows(const QString& inputType, const QString& outputFormat) const;
    // What the service converts, a line each, for people to read.
    QStringList describe() const;

private:
    using Conversion = ZnConversionOutcome (*)(const ZnConversionContext&);
    static Conversion builtIn(const QString& inputType, const QString& outputFormat);
    static bool isFormatName(const QString& text);
    static ZnConversionOutcome unsupported(const ZnConversionContext& context, const QString& reason);

    ZnOfficeConversion m_office;
};
