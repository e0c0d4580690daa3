/*
 * Copies standard input to a file in pieces of up to 1 MiB until the input ends. Outside Windows
 * each turn waits briefly with poll, runs pending events, asks stopped, and only then reads.
 * Stopping or failing leaves the partial file in place for the caller.
 */
#include "ZnStandardInputCopy.h"

#include <QCoreApplication>
#include <QFile>

#include <cerrno>
#include <cstdio>
#include <cstring>

#if !defined(Q_OS_WIN)
#  include <poll.h>
#  include <unistd.h>
#endif

namespace {

constexpr qint64 pieceSize = 1024 * 1024;
constexpr int waitSliceMs = 100;

} // namespace

ZnStandardInputCopy::Result ZnStandardInputCopy::copyTo(const QString& path, const std::function<bool()>& stopped,
                                                        QString* error)
{
    QFile copy(path);
    // NewOnly makes the open fail if the path exists, and Unbuffered brings a write error out at
    // the write that caused it.
    if (!copy.open(QIODevice::WriteOnly | QIODevice::NewOnly | QIODevice::Unbuffered)) {
        *error = QStringLiteral("cannot copy standard input to %1: %2").arg(path, copy.errorString());
        return Result::Failed;
    }
    QByteArray piece(pieceSize, Qt::Uninitialized);
    for (;;) {
#if defined(Q_OS_WIN)
        const qint64 got = static_cast<qint64>(std::fread(piece.data(), 1, static_cast<size_t>(piece.size()), stdin));
        const bool failed = got == 0 && std::ferror(stdin);
#else
        pollfd input = {STDIN_FILENO, POLLIN, 0};
        // The wait is bounded, so events run and stopped is asked at least about every 100 ms even
        // when no input comes.
        const int ready = ::poll(&input, 1, waitSliceMs);
        QCoreApplication::processEvents();
        if (stopped())
            return Result::Stopped;
        // Nothing to read yet, or a signal broke the wait: neither is an error, and reading now
        // could block.
        if (ready == 0 || (ready < 0 && errno == EINTR))
            continue;
        const qint64 got = ready < 0 ? -1 : ::read(STDIN_FILENO, piece.data(), static_cast<size_t>(piece.size()));
        if (got < 0 && errno == EINTR)
            continue;
        const bool failed = got < 0;
#endif
        if (failed) {
            *error = QStringLiteral("cannot read standard input: %1").arg(QString::fromLocal8Bit(std::strerror(errno)));
            return Result::Failed;
        }
        // Zero bytes without an error is the end of input; empty input therefore yields an empty
        // file and Done.
        if (got == 0)
            return Result::Done;
        if (copy.write(piece.constData(), got) != got) {
            *error = QStringLiteral("cannot copy standard input to %1: %2").arg(path, copy.errorString());
            return Result::Failed;
        }
    }
}
