#include "service/ZnExclusiveFileCopy.h"

#include <QByteArray>
#include <QFile>
#include <QFileInfo>

#if defined(Q_OS_UNIX)
#  include <fcntl.h>
#  include <sys/stat.h>
#  include <unistd.h>
#endif

namespace {

#if defined(Q_OS_UNIX)
bool isRegularFile(const QByteArray& path)
{
    struct stat status = {};
    return ::stat(path.constData(), &status) == 0 && S_ISREG(status.st_mode);
}

// Opening a FIFO for reading waits for a writer unless it is non-blocking; the descriptor
// is then checked for what it really is (the name may have changed hands since the look
// at it), and made blocking again for the copy.
bool openRegularFile(QFile& source, qint64* size)
{
    const QByteArray path = QFile::encodeName(source.fileName());
    if (!isRegularFile(path))
        return false;
    const int fd = ::open(path.constData(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct stat status = {};
    const int flags = ::fcntl(fd, F_GETFL);
    if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode) || flags < 0
        || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0
        || !source.open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
        ::close(fd);
        return false;
    }
    *size = status.st_size;
    return true;
}
#else
bool openRegularFile(QFile& source, qint64* size)
{
    const QFileInfo info(source.fileName());
    if (!info.isFile() || !source.open(QIODevice::ReadOnly))
        return false;
    *size = source.size();
    return true;
}
#endif

// Opens the target for writing only if nothing, not even a dangling link, has that name.
bool createExclusively(QFile& target)
{
#if defined(Q_OS_UNIX)
    const QByteArray path = QFile::encodeName(target.fileName());
    const int fd = ::open(path.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                          S_IRUSR | S_IWUSR);
    if (fd < 0)
        return false;
    if (!target.open(fd, QIODevice::WriteOnly, QFileDevice::AutoCloseHandle)) {
        ::close(fd);
        QFile::remove(target.fileName());
        return false;
    }
    return true;
#else
    if (!target.open(QIODevice::WriteOnly | QIODevice::NewOnly))
        return false;
    target.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    return true;
#endif
}

bool copyContent(QFile& source, QFile& target, qint64 size, qint64 blockSize)
{
    for (qint64 remaining = size; remaining > 0;) {
        const QByteArray block = source.read(qMin(blockSize, remaining));
        if (source.error() != QFileDevice::NoError)
            return false;
        if (block.isEmpty())
            break;
        if (target.write(block) != block.size())
            return false;
        remaining -= block.size();
    }
    return target.flush();
}

} // namespace

bool ZnExclusiveFileCopy::copy(const QString& sourcePath, const QString& targetPath)
{
    QFile source(sourcePath);
    qint64 size = 0;
    if (!openRegularFile(source, &size))
        return false;
    QFile target(targetPath);
    if (!createExclusively(target))
        return false;
    const bool copied = copyContent(source, target, size, BLOCK_SIZE);
    target.close();
    if (copied && target.error() == QFileDevice::NoError)
        return true;
    target.remove();
    return false;
}
