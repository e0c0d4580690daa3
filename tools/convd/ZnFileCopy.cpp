/*
 * Delivers a document unchanged by the cheapest way that works: a clone, a hard link, or else a
 * copy in chunks. cloneOrLink() removes the file it created when cloning fails, so the next way
 * finds the name free; outside Linux it always leaves the work to copy().
 */
#include "ZnFileCopy.h"

#include "ZnConversionContext.h"
#include "ZnOutputFile.h"

#include <QFile>
#include <QFileInfo>

#if defined(Q_OS_LINUX)
#  include <fcntl.h>
#  include <linux/fs.h>
#  include <sys/ioctl.h>
#  include <unistd.h>
#endif

ZnConversionOutcome ZnFileCopy::convert(const ZnConversionContext& context)
{
    const QFileInfo input(context.inputPath);
    if (!input.isFile())
        return ZnConversionOutcome::unreadableInput();
    if (input.size() > context.outputLimit)
        return ZnConversionOutcome::outputTooLarge(context.outputLimit);
    if (context.isCancelled())
        return ZnConversionOutcome::cancelled();
    if (cloneOrLink(context.inputPath, context.outputPath))
        return ZnConversionOutcome::success();
    return copy(context);
}

bool ZnFileCopy::cloneOrLink(const QString& inputPath, const QString& outputPath)
{
#if defined(Q_OS_LINUX)
    const QByteArray input = QFile::encodeName(inputPath);
    const QByteArray output = QFile::encodeName(outputPath);
    const int source = ::open(input.constData(), O_RDONLY | O_CLOEXEC);
    if (source < 0)
        return false;
    // O_EXCL refuses an existing file, so the unlink below only ever removes one created here.
    const int target = ::open(output.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    // FICLONE makes the two files share their blocks until one is changed, where the file system
    // supports it.
    const bool cloned = target >= 0 && ::ioctl(target, FICLONE, source) == 0;
    if (target >= 0)
        ::close(target);
    ::close(source);
    if (cloned)
        return true;
    if (target >= 0)
        ::unlink(output.constData());
    // A link makes both names one file, so a later write in place through either would show in
    // both.
    return ::link(input.constData(), output.constData()) == 0;
#else
    Q_UNUSED(inputPath)
    Q_UNUSED(outputPath)
    return false;
#endif
}

ZnConversionOutcome ZnFileCopy::copy(const ZnConversionContext& context)
{
    constexpr qint64 chunkBytes = 1024 * 1024;
    QFile input(context.inputPath);
    if (!input.open(QIODevice::ReadOnly))
        return ZnConversionOutcome::unreadableInput();
    ZnOutputFile output(context);
    if (!output.open())
        return ZnConversionOutcome::unwritableOutput();

    const qint64 size = input.size();
    while (!input.atEnd()) {
        if (context.isCancelled())
            return ZnConversionOutcome::cancelled();
        const QByteArray chunk = input.read(chunkBytes);
        // An empty chunk alone does not tell an error from the end of the file.
        if (chunk.isEmpty() && input.error() != QFileDevice::NoError)
            return ZnConversionOutcome::unreadableInput();
        output.write(chunk);
        // The factor 99 keeps 100 from being reported before finish(): 1 MiB of 2 gives 49. An
        // empty file never enters the loop, so it causes no division by zero.
        context.reportProgress(static_cast<int>(input.pos() * 99 / size));
    }
    return output.finish();
}
