#pragma once

#include <QString>

// The conversion service's program, as it is built and installed beside zntransfer, and as
// it runs its own conversions in a worker process of itself.
class ZnConvdProgram
{
public:
    // "zn-convd", with the platform's suffix for programs.
    static QString fileName();
};
