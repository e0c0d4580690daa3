/*
 * Delivers a result to its destination by way of a part file, so that a file at the path appears
 * or changes only once the content is complete. plan() comes first and picks the way of writing,
 * createPartFile() then makes the file to be filled, and commit() puts it in place or copies it,
 * while discard() drops it. They share m_way, m_target and m_partFile. The destination is looked
 * at again in commit(), because it may have changed while the result was being made.
 */
#include "ZnOutputTarget.h"

#include "ZnCliOptions.h"
#include "ZnRandomId.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <cstdio>
#include <cstring>

#if defined(Q_OS_WIN)
#  include <fcntl.h>
#  include <io.h>
#  include <windows.h>
#else
#  include <fcntl.h>
#  include <sys/stat.h>
#  include <unistd.h>
#endif

namespace {

constexpr qint64 copyChunk = 1024 * 1024;

QString systemError()
{
    return QString::fromLocal8Bit(std::strerror(errno));
}

#if !defined(Q_OS_WIN)
QByteArray native(const QString& path)
{
    return QFile::encodeName(path);
}
#endif

} // namespace

// m_target starts as the path itself; planExisting() changes it when an existing file is to be
// replaced.
ZnOutputTarget::ZnOutputTarget(const QString& path, Directory directory)
    : m_path(path), m_target(path), m_directory(directory)
{
}

// Decides without writing anything. m_way is set only where the answer is Plan::Write, so the
// later steps depend on that answer.
ZnOutputTarget::Plan ZnOutputTarget::plan(bool force, QString* error)
{
    if (m_path == ZnCliOptions::standardStream) {
        m_way = Way::StandardOutput;
        return Plan::Write;
    }
    const QFileInfo info(m_path);
    // exists() follows links and is false for a dangling one, so isSymLink() is needed to keep
    // such a link from passing as a free path.
    if (!info.exists() && !info.isSymLink()) {
        // With any other Directory value a missing directory is accepted here, but it has to be
        // there by the time createPartFile() opens a file in it.
        if (m_directory == Directory::MustExist && !info.absoluteDir().exists()) {
            *error = failure(QStringLiteral("cannot write"), QStringLiteral("its directory does not exist"));
            return Plan::Unusable;
        }
        m_way = Way::NewFile;
        return Plan::Write;
    }
    return planExisting(force, error);
}

ZnOutputTarget::Plan ZnOutputTarget::planExisting(bool force, QString* error)
{
    const QFileInfo info(m_path);
    // Tested before force, since --force cannot turn a directory into a file.
    if (info.isDir()) {
        *error = failure(QStringLiteral("will not write"), QStringLiteral("it is a directory"));
        return Plan::Unusable;
    }
    if (!force) {
        *error = failure(QStringLiteral("will not replace"), QStringLiteral("it exists; give --force to replace it"));
        return Plan::Exists;
    }
    if (info.isSymLink() && !info.exists()) {
        *error = failure(QStringLiteral("will not write"),
                         QStringLiteral("it is a symbolic link to %1, which does not exist").arg(info.symLinkTarget()));
        return Plan::Unusable;
    }
    // A link is written through: what is replaced is the file it finally points to.
    const QString target = info.isSymLink() ? info.canonicalFilePath() : info.absoluteFilePath();
    // Only a regular file can be replaced by a rename. A device such as /dev/null or a FIFO has to
    // keep its place, so it falls through to WriteInto.
    const QFileInfo targetInfo(target);
    if (!target.isEmpty() && targetInfo.isFile() && !targetInfo.isSymLink()) {
        m_target = target;
        m_way = Way::ReplaceFile;
        return Plan::Write;
    }
    m_way = Way::WriteInto;
    return Plan::Write;
}

bool ZnOutputTarget::createPartFile(const QString& temporaryDirectory, QString* error)
{
    // Hard links and renames do not cross file systems, so for those two ways the part file lies
    // in the target's own directory. For the other two the content is copied, and the temporary
    // directory will do.
    const bool beside = m_way == Way::NewFile || m_way == Way::ReplaceFile;
    const QFileInfo target(m_target);
    const QDir directory = beside ? target.absoluteDir() : QDir(temporaryDirectory);
    const QString name = beside ? target.fileName() : QStringLiteral("result");
    const QString path =
        directory.filePath(QStringLiteral(".%1.%2.part").arg(name, ZnRandomId::make(QString()).left(8)));
    QFile part(path);
    // NewOnly makes the open fail if the name is taken, so no existing file is overwritten.
    // m_partFile is set only after success, which keeps discard() from removing a file that this
    // object did not create.
    if (!part.open(QIODevice::WriteOnly | QIODevice::NewOnly)) {
        *error = failure(QStringLiteral("cannot write"), part.errorString());
        return false;
    }
    m_partFile = path;
    // Until it is complete the result is nobody else's business; it gets its mode when it
    // takes its place.
    part.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    return true;
}

// The part file is gone afterwards whether or not this succeeded, so another attempt needs a new
// one.
bool ZnOutputTarget::commit(QString* error)
{
    bool done = false;
    switch (m_way) {
    case Way::NewFile:
        done = linkIntoPlace(error);
        break;
    case Way::ReplaceFile:
        done = renameOverTarget(error);
        break;
    case Way::StandardOutput:
    case Way::WriteInto:
        done = writeIntoTarget(error);
        break;
    }
    // After a hard link this removes the second name and leaves the target; after a rename there
    // is nothing left under the old name and the removal has no effect.
    discard();
    return done;
}

void ZnOutputTarget::discard()
{
    // The name is cleared below, so calling this again, or with no part file made, does nothing.
    if (!m_partFile.isEmpty())
        QFile::remove(m_partFile);
    m_partFile.clear();
}

QString ZnOutputTarget::displayName() const
{
    return m_way == Way::StandardOutput ? QStringLiteral("standard output") : m_path;
}

// A file that appeared at the path since the run started belongs to someone: it stays.
bool ZnOutputTarget::linkIntoPlace(QString* error)
{
#if defined(Q_OS_WIN)
    // Without MOVEFILE_REPLACE_EXISTING the move fails if the target exists, which is what
    // protects a file that appeared meanwhile.
    const bool moved = MoveFileExW(reinterpret_cast<const wchar_t*>(QDir::toNativeSeparators(m_partFile).utf16()),
                                   reinterpret_cast<const wchar_t*>(QDir::toNativeSeparators(m_target).utf16()), 0);
    if (!moved)
        *error = failure(QStringLiteral("did not write"), QStringLiteral("something else appeared there meanwhile"));
    return moved;
#else
    // The mode a file made here would have been given.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    ::chmod(native(m_partFile).constData(), 0666 & ~mask);
    // link() refuses an existing name in the same step that would create it, leaving no gap
    // between look and write. With a umask of 022 the file arrives with mode 0644.
    if (::link(native(m_partFile).constData(), native(m_target).constData()) == 0)
        return true;
    if (errno == EEXIST) {
        *error = failure(QStringLiteral("did not write"), QStringLiteral("something else appeared there meanwhile"));
        return false;
    }
    // Some file systems have no hard links; there a rename is the way, after a last look.
    if (QFileInfo(m_target).exists() || QFileInfo(m_target).isSymLink()) {
        *error = failure(QStringLiteral("did not write"), QStringLiteral("something else appeared there meanwhile"));
        return false;
    }
    // rename() would silently replace an existing file, hence the look just before it.
    if (std::rename(native(m_partFile).constData(), native(m_target).constData()) != 0) {
        *error = failure(QStringLiteral("cannot write"), systemError());
        return false;
    }
    return true;
#endif
}

bool ZnOutputTarget::renameOverTarget(QString* error)
{
    const QFileInfo target(m_target);
    // plan() saw a regular file here, but that may be long ago. Renaming over a link would replace
    // the link and not the file it points to.
    if (!target.isFile() || target.isSymLink()) {
        *error = failure(QStringLiteral("did not replace"), QStringLiteral("it changed into something else meanwhile"));
        return false;
    }
#if defined(Q_OS_WIN)
    QFile::setPermissions(m_partFile, QFile::permissions(m_target));
    const bool moved = MoveFileExW(reinterpret_cast<const wchar_t*>(QDir::toNativeSeparators(m_partFile).utf16()),
                                   reinterpret_cast<const wchar_t*>(QDir::toNativeSeparators(m_target).utf16()),
                                   MOVEFILE_REPLACE_EXISTING);
    if (!moved)
        *error = failure(QStringLiteral("cannot replace"), QStringLiteral("the system refused the rename"));
    return moved;
#else
    struct stat status = {};
    // The mask drops the file type and keeps the mode bits: 0100644 becomes 0644. The mode is set
    // before the rename, so the new file never shows under the target's name with the part file's
    // private mode.
    if (::stat(native(m_target).constData(), &status) != 0
        || ::chmod(native(m_partFile).constData(), status.st_mode & 07777) != 0) {
        *error = failure(QStringLiteral("cannot replace"), QStringLiteral("its mode cannot be kept: %1").arg(systemError()));
        return false;
    }
    // The name passes from the old file to the new one in one step; a failure leaves the old file
    // as it was.
    if (std::rename(native(m_partFile).constData(), native(m_target).constData()) != 0) {
        *error = failure(QStringLiteral("cannot replace"), systemError());
        return false;
    }
    return true;
#endif
}

// Here the target is written in place, so what was copied before a failure stays written.
bool ZnOutputTarget::writeIntoTarget(QString* error)
{
    QFile target;
    bool opened = false;
    if (m_way == Way::StandardOutput) {
#if defined(Q_OS_WIN)
        // In text mode Windows would turn each line feed into two characters and spoil binary
        // results.
        _setmode(_fileno(stdout), _O_BINARY);
#endif
        // A QFile opened on a stream does not close it, so stdout stays usable after this method.
        opened = target.open(stdout, QIODevice::WriteOnly | QIODevice::Unbuffered);
    } else {
#if defined(Q_OS_WIN)
        target.setFileName(m_path);
        opened = target.open(QIODevice::WriteOnly);
#else
        // Opened without waiting: a FIFO nobody reads fails at once instead of hanging the run.
        const int descriptor = ::open(native(m_path).constData(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        if (descriptor < 0) {
            *error = failure(QStringLiteral("cannot write"),
                             errno == ENXIO ? QStringLiteral("nothing reads from it") : systemError());
            return false;
        }
        ::fcntl(descriptor, F_SETFL, ::fcntl(descriptor, F_GETFL) & ~O_NONBLOCK);
        // Blocking mode is back by now, so a slow reader makes the writes wait. AutoCloseHandle
        // hands the descriptor to target, which closes it on leaving the method.
        opened = target.open(descriptor, QIODevice::WriteOnly | QIODevice::Unbuffered, QFileDevice::AutoCloseHandle);
#endif
    }
    if (!opened) {
        *error = failure(QStringLiteral("cannot write"), target.errorString());
        return false;
    }
    if (copyContent(m_partFile, target))
        return true;
    *error = failure(QStringLiteral("cannot write"), target.errorString());
    return false;
}

bool ZnOutputTarget::copyContent(const QString& from, QFile& to)
{
    QFile source(from);
    if (!source.open(QIODevice::ReadOnly))
        return false;
    // Copied piece by piece so that a large result is not held in memory whole: 2.5 MiB takes
    // three rounds.
    while (!source.atEnd()) {
        const QByteArray chunk = source.read(copyChunk);
        // An empty chunk before the end means that reading failed; stopping there also prevents an
        // endless loop. A short write counts as a failure.
        if (chunk.isEmpty() || to.write(chunk) != chunk.size())
            return false;
    }
    // Where the target is buffered, a write error may show only now.
    return to.flush();
}

QString ZnOutputTarget::failure(const QString& what, const QString& reason) const
{
    return QStringLiteral("%1 %2: %3").arg(what, displayName(), reason);
}
