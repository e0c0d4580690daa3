#pragma once

#include <QString>
#include <QStringList>

// The pairs the office suite converts, and how it is told to. Each office format belongs to
// one family (text documents, spreadsheets, presentations) and converts within its family
// only, as the suite opens it in that family's program; plain text and HTML are read as
// text documents, CSV as a spreadsheet. A pair outside this table is refused, not tried.
class ZnOfficeFormats
{
public:
    static bool handles(const QString& inputType, const QString& outputFormat);
    // A line per family, for people to read.
    static QStringList describe();
    // Every format of the families, inputs and results.
    static QStringList formats();
    // The argument of "--convert-to" for a pair handles() accepts: the format, and where the
    // suite's own choice would be wrong, the export filter and its options.
    static QString exportTarget(const QString& inputType, const QString& outputFormat);

    // The part of the suite that opens a format, and what to install to get it.
    struct Component
    {
        QString module;       // the suite's own name for it: "writer", "calc", "impress"
        QString description;  // for people to read: "word processor"
        QString package;      // the Debian package that brings it
    };
    // The component of a format handles() accepts as input.
    static Component componentFor(const QString& inputType);
};
