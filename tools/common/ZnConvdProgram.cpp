/*
 * Picks the program's file name at compile time by target platform.
 */
#include "ZnConvdProgram.h"

QString ZnConvdProgram::fileName()
{
#if defined(Q_OS_WIN)
    return QStringLiteral("zn-convd.exe");
#else
    return QStringLiteral("zn-convd");
#endif
}
