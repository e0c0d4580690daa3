#pragma once

#include <QPair>
#include <QString>
#include <QStringList>

// What the embedded service converts, as --help, --list-formats and the checks before a run
// tell it. The service's own table is reached in one place, converter(), in the .cpp.
class ZnEmbeddedConversions
{
public:
    // A line each, for people: "md -> html", "any format -> itself", ...
    static QStringList describe();
    static bool converts(const QString& fromType, const QString& toFormat);
    // Every pair of different formats it converts, sorted: the copy of a format into itself,
    // which every format has, is no pair.
    static QList<QPair<QString, QString>> pairs();
};
