#include "service/ZnExclusiveFileCopy.h"

#include <QByteArray>
#include <QFile>

#if defined(Q_OS_UNIX)
#  include <fcntl.h>
#  include <unistd.h>
#endif

namespace {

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

bool copyContent(QFile& source, QFile& target, qint64 blockSize)
{
    for (;;) {
        const QByteArray block = source.read(blockSize);
        if (source.error() != QFileDevice::NoError)
            return false;
        if (block.isEmpty())
            return target.flush();
        if (target.write(block) != block.size())
            return false;
    }
}

} // namespace

bool ZnExclusiveFileCopy::copy(const QString& sourcePath, const QString& targetPath)
{
    QFile source(sourcePath);
    if (!source.open(QIODevice::ReadOnly))
        return false;
    QFile target(targetPath);
    if (!createExclusively(target))
        return false;
    const bool copied = copyContent(source, target, BLOCK_SIZE);
    target.close();
    if (copied && target.error() == QFileDevice::NoError)
        return true;
    target.remove();
    return false;
}
