/*
 * Runs a built-in conversion in a separate worker process and turns whatever becomes of that
 * process into an outcome. convert() has command() build the command line, through the sandbox
 * where one is used; run() then starts it under its bounds and reads the worker's messages, and
 * takeResult() moves the result into place only after a success. The worker is given a path in the
 * job's work directory, not the final output path. Worker path, bounds and sandbox setting are
 * read once, at construction.
 */
#include "ZnBuiltInConversion.h"

#include "ZnConversionContext.h"
#include "ZnConversionProcess.h"
#include "ZnConversionWorker.h"
#include "ZnConvdProgram.h"
#include "ZnSandbox.h"
#include "ZnServiceSettings.h"
#include "ZnWorkerMessage.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>

#include <optional>

#if defined(__SANITIZE_ADDRESS__)
// GCC announces the sanitizer by a macro, Clang through __has_feature. That test needs its own
// nested #if, since a preprocessor without the feature cannot parse the call even behind a false
// defined().
#define ZN_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ZN_ADDRESS_SANITIZER 1
#endif
#endif

namespace {

// A sanitized build's worker reserves terabytes of address space for its shadow memory
// and cannot start under any useful bound; its processor time stays bounded.
qint64 workerMemoryBound(qint64 configured)
{
#if defined(ZN_ADDRESS_SANITIZER)
    Q_UNUSED(configured)
    return 0;
#else
    return configured;
#endif
}

} // namespace

// The worker is looked for here only, so one installed later is not noticed by this object.
ZnBuiltInConversion::ZnBuiltInConversion(const ZnServiceSettings& settings)
    : m_worker(findWorker(settings.workerProgram))
    , m_timeoutSeconds(settings.builtInTimeoutSeconds)
    , m_memoryBytes(workerMemoryBound(settings.builtInMemoryBytes))
    , m_sandbox(settings.sandbox)
{
}

ZnConversionOutcome ZnBuiltInConversion::convert(const ZnConversionContext& context) const
{
    // A missing worker does not stop construction; each conversion reports it instead.
    if (m_worker.isEmpty())
        return ZnConversionOutcome::failure(
            QStringLiteral("unsupported"),
            QStringLiteral("the service's converter program %1 is not installed beside it").arg(ZnConvdProgram::fileName()));
    const QString result = QDir(context.workDirectory).filePath(QStringLiteral("result"));
    const ZnConversionOutcome outcome = run(context, command(context, result));
    // After a failure the worker's own outcome is passed on, and a partly written result is not
    // looked at.
    return outcome.succeeded ? takeResult(result, context) : outcome;
}

// zn-convd is its own worker; a program that embeds the service finds it beside itself,
// as they are built and installed, or else on the PATH.
QString ZnBuiltInConversion::findWorker(const QString& configured)
{
    // A configured path that is not executable gives an empty result instead of falling back to
    // the search below, so a wrong setting shows up rather than running another program.
    if (!configured.isEmpty())
        return QFileInfo(configured).isExecutable() ? configured : QString();
    // applicationDirPath() needs an application object; without one only the PATH is searched.
    if (QCoreApplication::instance()) {
        const QFileInfo beside(QDir(QCoreApplication::applicationDirPath()).filePath(ZnConvdProgram::fileName()));
        if (beside.isExecutable())
            return beside.filePath();
    }
    return QStandardPaths::findExecutable(ZnConvdProgram::fileName());
}

QStringList ZnBuiltInConversion::command(const ZnConversionContext& context, const QString& result) const
{
    const QStringList arguments = ZnConversionWorker::arguments(context.inputPath, context.inputType,
                                                                context.outputFormat, result, context.outputLimit);
    // Both forms put the program first and its arguments after it, which run() relies on when it
    // splits the list.
    if (!ZnSandbox::isUsed(m_sandbox))
        return QStringList{m_worker} + arguments;
    // The canonical path names the worker's real file even where m_worker is a symbolic link to
    // it.
    return ZnSandbox::host().command(m_worker, arguments, context.workDirectory,
                                     {QFileInfo(m_worker).canonicalFilePath(), context.inputPath});
}

ZnConversionOutcome ZnBuiltInConversion::run(const ZnConversionContext& context, const QStringList& command) const
{
    ZnConversionProcess process({m_memoryBytes, m_timeoutSeconds});
    process.setProgram(command.first());
    process.setArguments(command.mid(1));
    process.setJobDirectory(context.workDirectory);
    // What the worker's libraries complain about belongs in the service's own log.
    process.setProcessChannelMode(QProcess::ForwardedErrorChannel);

    // Stays empty until a message yields an outcome. The first one ends the reading, so later
    // messages cannot replace it; whatever follows is read and thrown away, which keeps the buffer
    // from growing.
    std::optional<ZnConversionOutcome> outcome;
    const auto readMessages = [&] {
        while (!outcome && process.canReadLine())
            outcome = ZnWorkerMessage::read(process.readLine(ZnWorkerMessage::maxLineBytes), context);
        // No message is that long: what a worker gone wrong writes must not pile up here.
        if (outcome || process.bytesAvailable() > ZnWorkerMessage::maxLineBytes)
            process.readAll();
    };
    // Counts elapsed time in milliseconds from here, so starting the process uses up part of it:
    // 30 s become 30000.
    const QDeadlineTimer deadline(m_timeoutSeconds * 1000);
    switch (process.run(deadline, context.isCancelled, readMessages)) {
    case ZnConversionProcess::End::NotStarted:
        return ZnConversionOutcome::failure(QStringLiteral("conversion_failed"),
                                            QStringLiteral("the converter program cannot be started"));
    case ZnConversionProcess::End::Cancelled:
        return ZnConversionOutcome::cancelled();
    case ZnConversionProcess::End::TimedOut:
        return ZnConversionOutcome::failure(
            QStringLiteral("timeout"), QStringLiteral("the conversion took longer than %1 s").arg(m_timeoutSeconds));
    case ZnConversionProcess::End::Finished:
        break;
    }
    // A reported outcome counts only if the worker also exits normally with code 0. One that
    // reports success and then crashes has failed, and even a failure it reported gives way to the
    // general message.
    if (!outcome || process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0)
        return endedWithoutOutcome(process);
    return *outcome;
}

ZnConversionOutcome ZnBuiltInConversion::endedWithoutOutcome(const ZnConversionProcess& process)
{
    // The exit code means something only after a normal exit, so a killed worker is described
    // without one.
    const QString how = process.exitStatus() == QProcess::NormalExit
                            ? QStringLiteral("with exit code %1").arg(process.exitCode())
                            : QStringLiteral("killed, most likely past its bound on memory or processor time");
    return ZnConversionOutcome::failure(QStringLiteral("conversion_failed"),
                                        QStringLiteral("the converter ended %1").arg(how));
}

// The worker kept within the limit; the result is still measured here, as nothing the
// worker says is taken on trust.
ZnConversionOutcome ZnBuiltInConversion::takeResult(const QString& result, const ZnConversionContext& context)
{
    const QFileInfo file(result);
    // isFile() follows symbolic links, so a link to a regular file passes it; the second test
    // refuses the link, whose size and content belong to a file elsewhere.
    if (!file.isFile() || file.isSymLink())
        return ZnConversionOutcome::unwritableOutput();
    // A result of exactly the limit is accepted.
    if (file.size() > context.outputLimit)
        return ZnConversionOutcome::outputTooLarge(context.outputLimit);
    // QFile::rename() does not overwrite, so an existing output has to go first. The removal's
    // result is ignored because there may be nothing to remove; if an old file stays, the rename
    // fails and is reported.
    QFile::remove(context.outputPath);
    return QFile::rename(result, context.outputPath) ? ZnConversionOutcome::success()
                                                     : ZnConversionOutcome::unwritableOutput();
}
