#include "engine/ZnOutputPartFile.h"

#include "netclient/ZnBodySink.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFileInfo>
#include <QRandomGenerator>

#if defined(Q_OS_WIN)
#  include <windows.h>
#else
#  include <fcntl.h>
#  include <sys/stat.h>
#  include <unistd.h>
#  include <cstdio>
#endif

namespace {
// NAME_MAX of the file systems the host writes to, in bytes of the encoded name.
constexpr int nameMax = 255;
constexpr int tagLength = 8;
const QString partSuffix = QStringLiteral(".part");
constexpr int attempts = 8;

QString randomTag()
{
    return QString::number(QRandomGenerator::system()->generate(), 16)
        .rightJustified(tagLength, QLatin1Char('0'));
}

// The longest start of name whose UTF-8 form takes at most maxBytes, cut between characters.
QString utf8Prefix(const QString& name, int maxBytes)
{
    QString prefix;
    int bytes = 0;
    for (int i = 0; i < name.size(); ++i) {
        const bool pair = name.at(i).isHighSurrogate() && i + 1 < name.size();
        const QString character = name.mid(i, pair ? 2 : 1);
        bytes += character.toUtf8().size();
        if (bytes > maxBytes)
            break;
        prefix += character;
        if (pair)
            ++i;
    }
    return prefix;
}

#if !defined(Q_OS_WIN)
mode_t processUmask()
{
    // Read where the kernel shows it: setting and restoring it would race with every
    // other thread of the host that creates a file meanwhile.
    QFile status(QStringLiteral("/proc/self/status"));
    if (status.open(QIODevice::ReadOnly)) {
        for (const QByteArray& line : status.readAll().split('\n')) {
            if (line.startsWith("Umask:")) {
                bool ok = false;
                const uint mask = line.mid(6).trimmed().toUInt(&ok, 8);
                if (ok)
                    return mode_t(mask & 0777);
            }
        }
    }
    return 022;
}

// Renaming over a file makes ext4 write the new one's blocks out first, lest a crash leave
// the replaced content lost and the new one empty: a pause of about a quarter of a second
// per 512 MiB. An empty file has no content to lose: it trades places with the part file,
// which leaves the system to write the result when it will, and then goes.
bool replaceEmptyFile(const QByteArray& partName, const QByteArray& targetName)
{
#if defined(Q_OS_LINUX)
    if (::renameat2(AT_FDCWD, partName.constData(), AT_FDCWD, targetName.constData(), RENAME_EXCHANGE) == 0) {
        ::unlink(partName.constData());
        return true;
    }
#endif
    return ::rename(partName.constData(), targetName.constData()) == 0;
}

bool replaceFile(const QByteArray& partName, const QByteArray& targetName, bool targetIsEmpty)
{
    return targetIsEmpty ? replaceEmptyFile(partName, targetName)
                         : ::rename(partName.constData(), targetName.constData()) == 0;
}
#endif
} // namespace

ZnOutputPartFile::ZnOutputPartFile(const QString& outputPath) : m_outputPath(outputPath) {}

ZnOutputPartFile::~ZnOutputPartFile()
{
    discard();
}

QString ZnOutputPartFile::partNameFor(const QString& outputName, const QString& tag)
{
    const int additions = 1 + 1 + tag.toUtf8().size() + partSuffix.size();
    QString base = outputName;
    if (base.toUtf8().size() + additions > nameMax) {
        const QString hash = QString::fromLatin1(
            QCryptographicHash::hash(outputName.toUtf8(), QCryptographicHash::Sha1).toHex().left(16));
        base = utf8Prefix(outputName, nameMax - additions - 1 - hash.size()) + QLatin1Char('~') + hash;
    }
    return QLatin1Char('.') + base + QLatin1Char('.') + tag + partSuffix;
}

// A link at the output path stands for the file it names: that file is replaced.
QString ZnOutputPartFile::finalPath() const
{
    const QFileInfo output(m_outputPath);
    if (output.isSymLink() && output.exists())
        return output.canonicalFilePath();
    return output.absoluteFilePath();
}

bool ZnOutputPartFile::create()
{
    discard();
    if (m_outputPath.isEmpty())
        return false;
    // A file the host may not write stays as it is, as it would under a plain open.
    const QFileInfo output(finalPath());
    if (output.exists() && (!output.isFile() || !output.isWritable()))
        return false;
    const QDir directory = output.absoluteDir();
    for (int attempt = 0; attempt < attempts; ++attempt) {
        const QString candidate = directory.filePath(partNameFor(output.fileName(), randomTag()));
        if (openNew(candidate)) {
            m_partPath = candidate;
            m_written = 0;
            return true;
        }
        if (!QFileInfo::exists(candidate))
            return false;
    }
    return false;
}

#if defined(Q_OS_WIN)
bool ZnOutputPartFile::openNew(const QString& path)
{
    m_file.setFileName(path);
    if (!m_file.open(QIODevice::WriteOnly | QIODevice::NewOnly))
        return false;
    m_file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    return true;
}
#else
bool ZnOutputPartFile::openNew(const QString& path)
{
    // Exclusive and owner-only from the first instant: a name that someone else made in
    // between is never opened, and opening a new regular file cannot block.
    const int fd = ::open(QFile::encodeName(path).constData(),
                          O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    if (!m_file.open(fd, QIODevice::WriteOnly, QFileDevice::AutoCloseHandle)) {
        ::close(fd);
        ::unlink(QFile::encodeName(path).constData());
        return false;
    }
    return true;
}
#endif

bool ZnOutputPartFile::write(const QByteArray& bytes)
{
    if (!m_file.isOpen() || m_file.write(bytes) != bytes.size() || !m_file.flush())
        return false;
    m_written += bytes.size();
    return true;
}

std::shared_ptr<const ZnBodySink> ZnOutputPartFile::sinkAt(qint64 offset) const
{
    return ZnBodySink::onFile(m_file, offset);
}

bool ZnOutputPartFile::commit(qint64 expectedSize)
{
    if (!m_file.isOpen() || m_written != expectedSize || m_file.size() != expectedSize) {
        discard();
        return false;
    }
    const QString target = finalPath();
#if defined(Q_OS_WIN)
    m_file.close();
    const bool renamed = MoveFileExW(reinterpret_cast<const wchar_t*>(QDir::toNativeSeparators(m_partPath).utf16()),
                                     reinterpret_cast<const wchar_t*>(QDir::toNativeSeparators(target).utf16()),
                                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH);
#else
    struct stat replaced;
    const QByteArray targetName = QFile::encodeName(target);
    const bool replacesAFile = ::stat(targetName.constData(), &replaced) == 0 && S_ISREG(replaced.st_mode);
    const mode_t mode = replacesAFile ? mode_t(replaced.st_mode & 07777) : mode_t(0666 & ~processUmask());
    const bool moded = ::fchmod(m_file.handle(), mode) == 0;
    m_file.close();
    const bool renamed = moded
                         && replaceFile(QFile::encodeName(m_partPath), targetName,
                                        replacesAFile && replaced.st_size == 0);
#endif
    if (!renamed) {
        discard();
        return false;
    }
    m_partPath.clear();
    return true;
}

void ZnOutputPartFile::discard()
{
    m_file.close();
    if (!m_partPath.isEmpty())
        QFile::remove(m_partPath);
    m_partPath.clear();
    m_written = 0;
}
