#include "ZnOutputDirectory.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStringList>

#if !defined(Q_OS_WIN)
#  include <cerrno>
#  include <cstring>
#  include <sys/stat.h>
#endif

QString ZnOutputDirectory::unusableReason(const QString& path)
{
    // Walked as the user spelt it, so that the reason names what the user knows; without a
    // trailing slash, which would make a file look missing.
    QString existing = QDir::cleanPath(path);
    while (!exists(existing))
        existing = QFileInfo(existing).path();
    const QFileInfo info(existing);
    if (info.isDir())
        return QString();
    const QString name = existing == QDir::cleanPath(path) ? path : existing;
    return info.isFile() ? QStringLiteral("%1 is a file, not a directory").arg(name)
                         : QStringLiteral("%1 is not a directory").arg(name);
}

bool ZnOutputDirectory::make(const QString& path, QString* error)
{
    QStringList missing;
    for (QString step = QDir::cleanPath(path); !exists(step); step = QFileInfo(step).path())
        missing.prepend(step);
    for (const QString& directory : qAsConst(missing)) {
        if (!makeOne(directory, error))
            return false;
    }
    return true;
}

// A dangling symbolic link exists too: nothing may be made in its place.
bool ZnOutputDirectory::exists(const QString& path)
{
    const QFileInfo info(path);
    return info.exists() || info.isSymLink();
}

bool ZnOutputDirectory::makeOne(const QString& path, QString* error)
{
#if defined(Q_OS_WIN)
    if (QDir().mkdir(path) || QFileInfo(path).isDir())
        return true;
    *error = QStringLiteral("cannot create the directory %1").arg(QDir::toNativeSeparators(path));
    return false;
#else
    // Another run may make it at the same moment; what counts is that it is a directory.
    if (::mkdir(QFile::encodeName(path).constData(), 0777) == 0)
        return true;
    const int reason = errno;
    if (reason == EEXIST && QFileInfo(path).isDir())
        return true;
    *error = QStringLiteral("cannot create the directory %1: %2").arg(path, QString::fromLocal8Bit(std::strerror(reason)));
    return false;
#endif
}
