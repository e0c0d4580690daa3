/*
 * Converts a document by copying it into the work directory, running the office program on the
 * copy and moving the result to the output path. convert() first checks what needs no files; run()
 * then makes up to two tries under one deadline, and attempt() turns the end of a process into an
 * outcome. Only a success leads on to takeResult(), and what comes of it all passes explained(),
 * which may replace a plain failure by the name of a missing component. The program's output goes
 * to a log in the work directory, read back for error messages.
 */
#include "ZnOfficeConversion.h"

#include "ZnConversionContext.h"
#include "ZnConversionProcess.h"
#include "ZnConversionTable.h"
#include "ZnOfficeFormats.h"
#include "ZnOfficeInput.h"
#include "ZnOfficeInstallation.h"
#include "ZnOfficeMessage.h"
#include "ZnOfficeProfile.h"
#include "ZnSandbox.h"
#include "ZnServiceSettings.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QStringList>
#include <QUrl>

namespace {

constexpr int maxAttempts = 2;
// 134 lies 6 above this, the number of SIGABRT, and counts as a death by signal; 128 itself does
// not.
constexpr int signalExitBase = 128;
constexpr qint64 messageBytes = 64 * 1024;
const QString outputLogName = QStringLiteral("office-output.log");

// What the office program said, read when it failed; enough for its first errors, however
// many warnings come before them.
QString programMessage(const QString& workDirectory)
{
    // Each try truncates the log, so this is the output of the last one.
    QFile log(QDir(workDirectory).filePath(outputLogName));
    if (!log.open(QIODevice::ReadOnly))
        return QString();
    return ZnOfficeMessage::fromOutput(log.read(messageBytes), workDirectory);
}

QString withProgramMessage(const QString& message, const QString& workDirectory)
{
    const QString said = programMessage(workDirectory);
    return said.isEmpty() ? message : QStringLiteral("%1: %2").arg(message, said);
}

}

// The program is looked up once, here; one installed later is noticed only by a new object.
ZnOfficeConversion::ZnOfficeConversion(const ZnServiceSettings& settings)
    : m_program(findProgram(settings.officeProgram))
    , m_timeoutSeconds(settings.officeTimeoutSeconds)
    , m_memoryBytes(settings.officeMemoryBytes)
    , m_sandbox(settings.sandbox)
{
}

bool ZnOfficeConversion::available() const
{
    return !m_program.isEmpty();
}

ZnConversionOutcome ZnOfficeConversion::convert(const ZnConversionContext& context) const
{
    if (!available())
        return notInstalled(context, QStringLiteral("the office suite"));
    // Asked before the document is copied, so a refusal costs no work on files.
    const QString refused = refusal();
    if (!refused.isEmpty())
        return ZnConversionOutcome::failure(QStringLiteral("unsupported"), refused);
    const QDir work(context.workDirectory);
    const QString document = work.filePath(QStringLiteral("document.") + context.inputType);
    // The suite names its result after the document, hence "document." plus the output format
    // below. A folder of its own keeps the result off the copy when both types are the same.
    const QString outputDirectory = work.filePath(QStringLiteral("out"));
    ZnOfficeInput input(context);
    // writeCopy() returns false for a cancel as well as for a failure; asking again tells them
    // apart.
    if (!input.writeCopy(document))
        return context.isCancelled() ? ZnConversionOutcome::cancelled() : ZnConversionOutcome::unreadableInput();
    if (!work.mkpath(outputDirectory))
        return ZnConversionOutcome::unwritableOutput();

    // importFilter() is right only after writeCopy(), which finds the separator of a CSV file.
    const ZnConversionOutcome outcome = run(context, input.importFilter(), document, outputDirectory);
    const QString result = QDir(outputDirectory).filePath(QStringLiteral("document.") + context.outputFormat);
    // explained() comes last because takeResult() too can end in conversion_failed, when the
    // program exits with 0 but leaves no result.
    return explained(outcome.succeeded ? takeResult(result, context) : outcome, context);
}

// A name alone is looked for on PATH, as a shell would; a path must lead to a program.
QString ZnOfficeConversion::findProgram(const QString& configured)
{
    if (!configured.isEmpty()) {
        // A plain "soffice" is searched for on PATH, while "bin/soffice" is resolved against the
        // current directory. A configured program that is not found gives an empty string, not a
        // search for another.
        const bool isName = !configured.contains(QLatin1Char('/')) && !configured.contains(QLatin1Char('\\'));
        return QStandardPaths::findExecutable(isName ? configured : QFileInfo(configured).absoluteFilePath());
    }
    return ZnConversionTable::findOfficeProgram();
}

// The suite fails on a format whose component is not installed as it fails on a broken
// document; its installation tells which of the two it was.
ZnConversionOutcome ZnOfficeConversion::explained(const ZnConversionOutcome& outcome,
                                                  const ZnConversionContext& context) const
{
    const ZnOfficeFormats::Component component = ZnOfficeFormats::componentFor(context.inputType);
    // A timeout or a cancel passes through unchanged; the installation is looked at only for
    // conversion_failed.
    if (outcome.errorCode != QLatin1String("conversion_failed") || !ZnOfficeInstallation(m_program).lacks(component.module))
        return outcome;
    return notInstalled(context, QStringLiteral("the office suite's ") + component.description);
}

// Says what to install: the component of the document's family, which brings the suite's
// core with it.
ZnConversionOutcome ZnOfficeConversion::notInstalled(const ZnConversionContext& context, const QString& missing)
{
    return ZnConversionOutcome::failure(QStringLiteral("unsupported"),
                                        QStringLiteral("cannot convert %1 to %2: %3 is not installed (install %4)")
                                            .arg(context.inputType, context.outputFormat, missing,
                                                 ZnOfficeFormats::componentFor(context.inputType).package));
}

// An office suite reads whatever a document links to: without a sandbox, any file the
// service may read and any address it may reach.
QString ZnOfficeConversion::refusal() const
{
    // Only the Required setting refuses; with any other, command() settles whether a sandbox is
    // used.
    if (m_sandbox != ZnServiceSettings::Sandbox::Required || ZnSandbox::host().available())
        return QString();
    return QStringLiteral("office formats are converted only in a sandbox, and there is none here (%1)")
        .arg(ZnSandbox::host().unavailableReason())
        + QStringLiteral("; --unsafe-no-sandbox would convert them without one");
}

// The whole job keeps one time limit, however many tries it takes.
ZnConversionOutcome ZnOfficeConversion::run(const ZnConversionContext& context, const QString& importFilter,
                                            const QString& document, const QString& outputDirectory) const
{
    // With a limit of 120 s, a first try that dies after 50 s leaves 70 s to the second.
    const QDeadlineTimer deadline(m_timeoutSeconds * 1000);
    Attempt attempt;
    for (int number = 1; number <= maxAttempts; ++number) {
        // The second try gets profile-2, free of whatever the first left half written.
        const QString profile = QDir(context.workDirectory).filePath(QStringLiteral("profile-%1").arg(number));
        if (!ZnOfficeProfile::seed(profile))
            return ZnConversionOutcome::unwritableOutput();
        const QString target = ZnOfficeFormats::exportTarget(context.inputType, context.outputFormat);
        attempt = this->attempt(context, arguments(profile, importFilter, target, document, outputDirectory), deadline);
        // Success, an ordinary failure, a timeout and a cancel are final; if the last try dies
        // too, its failure is returned.
        if (!attempt.diedOfSignal)
            break;
        if (number < maxAttempts)
            context.note(QStringLiteral("the office program died of a signal and was started once more"));
    }
    return attempt.outcome;
}

ZnOfficeConversion::Attempt ZnOfficeConversion::attempt(const ZnConversionContext& context,
                                                        const QStringList& arguments,
                                                        const QDeadlineTimer& deadline) const
{
    ZnConversionProcess process({m_memoryBytes, m_timeoutSeconds});
    // The list starts with what is to be executed: the office program or, in a sandbox, whatever
    // the sandbox's command begins with. takeFirst() removes it and leaves the arguments.
    QStringList command = this->command(context, arguments);
    process.setProgram(command.takeFirst());
    process.setArguments(command);
    process.setJobDirectory(context.workDirectory);
    // Into a file, read when the conversion fails: a full pipe must not stall the program.
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.setStandardOutputFile(QDir(context.workDirectory).filePath(outputLogName));

    // Only Finished leaves the switch, so the exit status is read just for a process that ran and
    // ended by itself or by a signal. The other ends are not tried again.
    switch (process.run(deadline, context.isCancelled)) {
    case ZnConversionProcess::End::NotStarted:
        return {ZnConversionOutcome::failure(QStringLiteral("conversion_failed"),
                                             QStringLiteral("the office program cannot be started")),
                false};
    case ZnConversionProcess::End::Cancelled:
        return {ZnConversionOutcome::cancelled(), false};
    case ZnConversionProcess::End::TimedOut:
        return {ZnConversionOutcome::failure(QStringLiteral("timeout"),
                                             QStringLiteral("the office program took longer than %1 s").arg(m_timeoutSeconds)),
                false};
    case ZnConversionProcess::End::Finished:
        break;
    }
    // An exit code of 0 does not prove that a result was written; takeResult() looks for the file.
    if (process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0)
        return {ZnConversionOutcome::success(), false};
    // The sandbox reports a program killed by signal n as exit status 128 + n, as a shell does.
    const bool signalled = process.exitStatus() != QProcess::NormalExit || process.exitCode() > signalExitBase;
    // An abort inside the sandbox is worded as exit code 134, though it still counts as signalled.
    const QString how = process.exitStatus() != QProcess::NormalExit
                            ? QStringLiteral("the office program was killed")
                            : QStringLiteral("the office program failed with exit code %1").arg(process.exitCode());
    return {ZnConversionOutcome::failure(QStringLiteral("conversion_failed"), withProgramMessage(how, context.workDirectory)),
            signalled};
}

QStringList ZnOfficeConversion::command(const ZnConversionContext& context, const QStringList& arguments) const
{
    if (!ZnSandbox::isUsed(m_sandbox))
        return QStringList{m_program} + arguments;
    // m_program may be a link, so its resolved path is passed along as well.
    return ZnSandbox::host().command(m_program, arguments, context.workDirectory,
                                     {QFileInfo(m_program).canonicalFilePath()});
}

QStringList ZnOfficeConversion::arguments(const QString& profile, const QString& importFilter,
                                          const QString& exportTarget, const QString& document,
                                          const QString& outputDirectory)
{
    // A profile of its own lets conversions run side by side and leaves the user's alone.
    QStringList arguments = {QStringLiteral("-env:UserInstallation=") + QUrl::fromLocalFile(profile).toString(),
                             QStringLiteral("--headless"), QStringLiteral("--norestore"), QStringLiteral("--nolockcheck")};
    // Without a filter the suite works out the format by itself.
    if (!importFilter.isEmpty())
        arguments.append(QStringLiteral("--infilter=") + importFilter);
    return arguments
           + QStringList{QStringLiteral("--convert-to"), exportTarget, QStringLiteral("--outdir"), outputDirectory,
                         document};
}

ZnConversionOutcome ZnOfficeConversion::takeResult(const QString& result, const ZnConversionContext& context)
{
    // A link the program made would serve whatever it points to, outside the sandbox.
    if (QFileInfo(result).isSymLink())
        return ZnConversionOutcome::unwritableOutput();
    if (!QFile::exists(result))
        return ZnConversionOutcome::failure(
            QStringLiteral("conversion_failed"),
            withProgramMessage(QStringLiteral("the office program made no result"), context.workDirectory));
    // A result of exactly the limit passes.
    if (QFileInfo(result).size() > context.outputLimit)
        return ZnConversionOutcome::outputTooLarge(context.outputLimit);
    // rename() does not overwrite, so an old file has to go first. The removal needs no check:
    // with nothing there rename() can go ahead, and with the file still there it fails.
    QFile::remove(context.outputPath);
    return QFile::rename(result, context.outputPath) ? ZnConversionOutcome::success()
                                                     : ZnConversionOutcome::unwritableOutput();
}
