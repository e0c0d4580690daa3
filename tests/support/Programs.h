#pragma once

#include <QDir>
#include <QFileInfo>
#include <QString>

namespace zntest {

// A program of this build: every one is built next to the module.
inline QString programPath(const QString& name)
{
#if defined(Q_OS_WIN)
    return QFileInfo(QStringLiteral(ZN_MODULE_PATH)).absoluteDir().filePath(name + QStringLiteral(".exe"));
#else
    return QFileInfo(QStringLiteral(ZN_MODULE_PATH)).absoluteDir().filePath(name);
#endif
}

} // namespace zntest
