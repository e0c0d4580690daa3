#pragma once

#include "ZnConversionOutcome.h"

#include <QString>
#include <QStringList>

class ZnCsvColumnNames;
struct ZnConversionContext;

// A comma-separated table to a JSON array with one object per record, keyed by the names
// of the first record, in column order. Values stay text: a table says nothing about types.
class ZnCsvToJson
{
public:
    static ZnConversionOutcome convert(const ZnConversionContext& context);

private:
    static QString objectText(ZnCsvColumnNames& names, const QStringList& fields);
    static QString quoted(const QString& text);
    static bool isBlankLine(const QStringList& fields);
};
