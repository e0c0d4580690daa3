#include "service/ZnExclusiveFileCopy.h"

#include "protocol/ZnMd5.h"

#include <QByteArray>
#include <QFile>
#include <QFileInfo>

#if defined(Q_OS_UNIX)
#  include <fcntl.h>
#  include <sys/stat.h>
#  include <unistd.h>
#endif
#if defined(Q_OS_LINUX)
#  include <linux/fs.h>
#  include <sys/ioctl.h>
#  include <cerrno>
#endif

namespace {

enum class Way { Clone, KernelCopy, ReadWrite };

Way firstWay()
{
    const QByteArray chosen = qgetenv(ZnExclusiveFileCopy::FIRST_WAY_VARIABLE);
    if (chosen == "read")
        return Way::ReadWrite;
    if (chosen == "copy_file_range")
        return Way::KernelCopy;
    return Way::Clone;
}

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

// What a way of copying that the file system may not offer came to.
enum class Copied { Done, Failed, NotOffered };

#if defined(Q_OS_LINUX)
// The clone is of the file as it is now: what it has grown by since it was opened is cut.
Copied cloneContent(QFile& source, QFile& target, qint64 size)
{
    if (::ioctl(target.handle(), FICLONE, source.handle()) != 0)
        return Copied::NotOffered;
    struct stat status = {};
    if (::fstat(target.handle(), &status) != 0)
        return Copied::Failed;
    return status.st_size <= size || ::ftruncate(target.handle(), size) == 0 ? Copied::Done
                                                                             : Copied::Failed;
}

// A file system may refuse the call at once, or copy nothing where a read would find bytes
// (some do for files they make up as they are read); either way, nothing is lost by
// reading instead.
Copied copyInKernel(QFile& source, QFile& target, qint64 size)
{
    constexpr qint64 pieceSize = qint64(1) << 30;
    for (qint64 copied = 0; copied < size;) {
        const ssize_t length = ::copy_file_range(source.handle(), nullptr, target.handle(),
                                                 nullptr, size_t(qMin(pieceSize, size - copied)), 0);
        if (length < 0 && errno == EINTR)
            continue;
        if (length <= 0 && copied == 0)
            return length == 0 || errno == EXDEV || errno == ENOSYS || errno == EOPNOTSUPP
                           || errno == EINVAL || errno == EBADF
                       ? Copied::NotOffered
                       : Copied::Failed;
        if (length < 0)
            return Copied::Failed;
        if (length == 0)
            break;
        copied += length;
    }
    return Copied::Done;
}
#endif

bool copyThrough(QFile& source, QFile& target, qint64 size, qint64 blockSize, ZnMd5& md5)
{
    QByteArray block(int(qMin(blockSize, qMax<qint64>(size, 1))), Qt::Uninitialized);
    for (qint64 remaining = size; remaining > 0;) {
        const qint64 length = source.read(block.data(), qMin<qint64>(block.size(), remaining));
        if (length < 0)
            return false;
        if (length == 0)
            break;
        md5.addData(block.constData(), length);
        if (target.write(block.constData(), length) != length)
            return false;
        remaining -= length;
    }
    return target.flush();
}

// The first way the file system offers, from the one asked for on; reading and writing
// is always offered.
ZnExclusiveFileCopy::Outcome copyContent(QFile& source, QFile& target, qint64 size,
                                         qint64 blockSize)
{
    const Way first = firstWay();
#if defined(Q_OS_LINUX)
    if (first == Way::Clone) {
        const Copied cloned = cloneContent(source, target, size);
        if (cloned != Copied::NotOffered)
            return {cloned == Copied::Done, QString()};
    }
    if (first != Way::ReadWrite) {
        const Copied copied = copyInKernel(source, target, size);
        if (copied != Copied::NotOffered)
            return {copied == Copied::Done, QString()};
    }
#else
    Q_UNUSED(first);
#endif
    ZnMd5 md5;
    if (!copyThrough(source, target, size, blockSize, md5))
        return {};
    return {true, md5.hex()};
}

} // namespace

ZnExclusiveFileCopy::Outcome ZnExclusiveFileCopy::copy(const QString& sourcePath,
                                                       const QString& targetPath)
{
    QFile source(sourcePath);
    qint64 size = 0;
    if (!openRegularFile(source, &size))
        return {};
    QFile target(targetPath);
    if (!createExclusively(target))
        return {};
    Outcome outcome = copyContent(source, target, size, BLOCK_SIZE);
    target.close();
    if (outcome.copied && target.error() == QFileDevice::NoError)
        return outcome;
    target.remove();
    return {};
}
