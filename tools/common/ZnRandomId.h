#pragma once

#include <QString>

// Identifiers the service hands out for uploads, files and jobs. They come from the system's
// random source, so one client cannot guess another's.
class ZnRandomId
{
public:
    // prefix followed by 24 lower-case hexadecimal digits: "U3f09a..."
    static QString make(const QString& prefix);
};
