/*
 * Creates a randomly named directory on construction and deletes it with its contents on
 * destruction; an empty path marks failure.
 */
#include "service/ZnStagingDirectory.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#if defined(Q_OS_UNIX)
#  include <stdlib.h>
#endif

namespace {
const QString namePattern = QStringLiteral("zntransfer-XXXXXX");
}

ZnStagingDirectory::ZnStagingDirectory() : m_path(create()) {}

ZnStagingDirectory::~ZnStagingDirectory()
{
    // QDir takes an empty path as the current directory, so without this check a failed creation
    // would delete that one.
    if (isValid())
        QDir(m_path).removeRecursively();
}

QString ZnStagingDirectory::create()
{
    const QString pattern = QDir::tempPath() + QLatin1Char('/') + namePattern;
#if defined(Q_OS_UNIX)
    // mkdtemp creates the directory with mode 0700 and never takes an existing name.
    QByteArray path = QFile::encodeName(pattern);
    if (!::mkdtemp(path.data()))
        return QString();
    return QFile::decodeName(path);
#else
    QTemporaryDir directory(pattern);
    if (!directory.isValid())
        return QString();
    // Otherwise the local object would delete the directory on return.
    directory.setAutoRemove(false);
    return directory.path();
#endif
}
