/*
 * Judges a task's output paths from file system metadata, without creating or opening anything.
 * Each path is first checked for whether it can take a result, then reduced to the file it really
 * names and compared with those before it. The first problem found ends the walk and is returned
 * as text.
 */
#include "service/ZnOutputPathCheck.h"

#include <zntransfer/ZnTransferTask.h>

#include <QFile>
#include <QFileInfo>
#include <QSet>

#if defined(Q_OS_UNIX)
#  include <errno.h>
#  include <sys/stat.h>
#endif

namespace {

// The storage type whose results are downloaded into the output paths.
const QString downloadStorageType = QStringLiteral("ic");

// Missing and Unreadable are kept apart because a missing output may still be created, whereas one
// that cannot be looked at is refused.
enum class PathKind { RegularFile, Directory, Other, Missing, Unreadable };

// What the path names, links followed, found without opening it.
PathKind kindOf(const QString& path)
{
#if defined(Q_OS_UNIX)
    struct stat status = {};
    // ENOENT also stands for a missing directory on the way and for a dangling link; other errors,
    // such as a denied search permission, give Unreadable.
    if (::stat(QFile::encodeName(path).constData(), &status) != 0)
        return errno == ENOENT ? PathKind::Missing : PathKind::Unreadable;
    if (S_ISREG(status.st_mode))
        return PathKind::RegularFile;
    return S_ISDIR(status.st_mode) ? PathKind::Directory : PathKind::Other;
#else
    const QFileInfo info(path);
    if (!info.exists())
        return PathKind::Missing;
    if (info.isFile())
        return PathKind::RegularFile;
    return info.isDir() ? PathKind::Directory : PathKind::Other;
#endif
}

} // namespace

bool ZnOutputPathCheck::writesOutputs(const ZnTransferTask& task)
{
    return !task.cloudUpload && task.storageType == downloadStorageType;
}

QString ZnOutputPathCheck::problemWith(const QList<QPair<QString, QString>>& files)
{
    QSet<QString> named;
    for (const auto& entry : files) {
        const QString output = entry.second;
        // Comes before identity, which can only resolve the directory of a new file if that
        // directory exists.
        const QString problem = problemWithOutput(output);
        if (!problem.isEmpty())
            return problem;
        const QString file = identity(output);
        if (named.contains(file))
            return QStringLiteral("Two documents name the same output: %1").arg(output);
        named.insert(file);
    }
    return QString();
}

QString ZnOutputPathCheck::problemWithOutput(const QString& output)
{
    if (output.isEmpty())
        return QStringLiteral("A document names no output");
    switch (kindOf(output)) {
    case PathKind::RegularFile:
        return QString();
    case PathKind::Missing:
        // A missing file is no problem yet: its directory decides below.
        break;
    case PathKind::Directory:
    case PathKind::Other:
        return QStringLiteral("The output is not a regular file: %1").arg(output);
    case PathKind::Unreadable:
        return QStringLiteral("The output cannot be looked at: %1").arg(output);
    }
    // A relative output is judged against the current directory, since absolutePath completes it.
    if (kindOf(QFileInfo(output).absolutePath()) != PathKind::Directory)
        return QStringLiteral("The output's directory does not exist: %1").arg(output);
    return QString();
}

QString ZnOutputPathCheck::identity(const QString& output)
{
    const QFileInfo info(output);
    QString file = info.canonicalFilePath();
    // canonicalFilePath is empty for a file that does not exist, so its directory is resolved
    // alone and the name appended. If /tmp/link points to /data, new outputs /tmp/link/a.pdf and
    // /data/a.pdf both become /data/a.pdf.
    if (file.isEmpty())
        file = QFileInfo(info.absolutePath()).canonicalFilePath() + QLatin1Char('/') + info.fileName();
#if defined(Q_OS_WIN)
    // Its file systems compare names without regard to case.
    file = file.toCaseFolded();
#endif
    return file;
}
