#include "service/ZnExclusiveFileCopy.h"

#include "netclient/ZnFileWrites.h"
#include "protocol/ZnMd5.h"

#include <QByteArray>
#include <QFile>
#include <QFileInfo>

#include <future>
#include <system_error>

#if defined(Q_OS_UNIX)
#  include <fcntl.h>
#  include <sys/stat.h>
#  include <unistd.h>
#endif
#if defined(Q_OS_LINUX)
#  include <linux/fs.h>
#  include <sys/ioctl.h>
#endif

namespace {

enum class Way { Clone, ReadWrite };

Way firstWay()
{
    return qgetenv(ZnExclusiveFileCopy::FIRST_WAY_VARIABLE) == "read" ? Way::ReadWrite : Way::Clone;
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
        || !source.open(fd, QIODevice::ReadOnly | QIODevice::Unbuffered, QFileDevice::AutoCloseHandle)) {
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
    if (!info.isFile() || !source.open(QIODevice::ReadOnly | QIODevice::Unbuffered))
        return false;
    *size = source.size();
    return true;
}
#endif

// Opens the target for writing only if nothing, not even a dangling link, has that name.
// Both files are unbuffered: the blocks go to the system whole, never in pieces of a buffer.
bool createExclusively(QFile& target)
{
#if defined(Q_OS_UNIX)
    const QByteArray path = QFile::encodeName(target.fileName());
    const int fd = ::open(path.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                          S_IRUSR | S_IWUSR);
    if (fd < 0)
        return false;
    if (!target.open(fd, QIODevice::WriteOnly | QIODevice::Unbuffered, QFileDevice::AutoCloseHandle)) {
        ::close(fd);
        QFile::remove(target.fileName());
        return false;
    }
    return true;
#else
    if (!target.open(QIODevice::WriteOnly | QIODevice::NewOnly | QIODevice::Unbuffered))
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

#endif

// Writes on a thread of its own while the caller goes on; where no thread can be had, the
// write waits for the caller to ask for its outcome.
std::future<bool> writeBeside(QFile& target, const char* data, qint64 length)
{
    const auto write = [&target, data, length] { return ZnFileWrites::writeAll(target, data, length); };
    try {
        return std::async(std::launch::async, write);
    } catch (const std::system_error&) {
        return std::async(std::launch::deferred, write);
    }
}

// Each block read is hashed while it is written: the digest is of the very bytes the copy
// holds, and the copy takes about as long as the slower of the two, not both one after
// the other.
bool copyThrough(QFile& source, QFile& target, qint64 size, qint64 blockSize, ZnMd5& md5)
{
    QByteArray block(int(qMin(blockSize, qMax<qint64>(size, 1))), Qt::Uninitialized);
    for (qint64 remaining = size; remaining > 0;) {
        const qint64 length = source.read(block.data(), qMin<qint64>(block.size(), remaining));
        if (length < 0)
            return false;
        if (length == 0)
            break;
        std::future<bool> written = writeBeside(target, block.constData(), length);
        md5.addData(block.constData(), length);
        if (!written.get())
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
    Outcome outcome = copyContent(source, target, size, COPY_BLOCK_SIZE);
    target.close();
    if (outcome.copied && target.error() == QFileDevice::NoError)
        return outcome;
    target.remove();
    return {};
}
