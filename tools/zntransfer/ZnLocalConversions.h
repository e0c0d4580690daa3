#pragma once

#include <QPair>
#include <QString>
#include <QStringList>

// What the local zn-convd converts on this machine, as --help, --list-formats and the checks
// before a run tell it: the table the service itself converts by.
class ZnLocalConversions
{
public:
    // A line each, for people: "md -> html", "any format -> itself", ...
    static QStringList describe();
    static bool converts(const QString& fromType, const QString& toFormat);
    // Whether the pair is the office suite's and the suite is not installed here.
    static bool needsTheOfficeSuite(const QString& fromType, const QString& toFormat);
    // Every pair of different formats it converts, sorted: the copy of a format into itself,
    // which every format has, is no pair.
    static QList<QPair<QString, QString>> pairs();
};
