#pragma once

#include <QString>

// What zntransfer knows of a result's format without converting anything.
class ZnOutputFormat
{
public:
    // Text a terminal shows as it is; any other format is written there only with --force.
    static bool isText(const QString& format);
};
