#include "ZnOfficeConversion.h"

#include "ZnConversionContext.h"
#include "ZnOfficeProcess.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QStringList>
#include <QUrl>

namespace {

const QStringList officeDocuments = {
    QStringLiteral("doc"), QStringLiteral("docx"), QStringLiteral("odt"), QStringLiteral("rtf"),
    QStringLiteral("xls"), QStringLiteral("xlsx"), QStringLiteral("ods"), QStringLiteral("ppt"),
    QStringLiteral("pptx"), QStringLiteral("odp"),
};
const QStringList otherInputs = {QStringLiteral("txt"), QStringLiteral("html"), QStringLiteral("csv")};
const QStringList otherOutputs = {QStringLiteral("pdf"), QStringLiteral("txt"), QStringLiteral("html"),
                                  QStringLiteral("csv"), QStringLiteral("png")};

constexpr int startTimeoutMs = 10000;
// Cancel and stop are seen this soon; a cancelled job must end within 200 ms.
constexpr int cancelPollMs = 50;
constexpr int messageLines = 3;
constexpr qint64 messageBytes = 4096;
const QString outputLogName = QStringLiteral("office-output.log");

// The first lines the office program printed: its own word on what went wrong.
QString programMessage(const QString& workDirectory)
{
    QFile log(QDir(workDirectory).filePath(outputLogName));
    if (!log.open(QIODevice::ReadOnly))
        return QString();
    const QStringList lines = QString::fromLocal8Bit(log.read(messageBytes)).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    QStringList kept;
    for (const QString& line : lines.mid(0, messageLines))
        kept.append(line.trimmed());
    return kept.join(QStringLiteral(" / "));
}

QString withProgramMessage(const QString& message, const QString& workDirectory)
{
    const QString said = programMessage(workDirectory);
    return said.isEmpty() ? message : QStringLiteral("%1: %2").arg(message, said);
}

}

ZnOfficeConversion::ZnOfficeConversion(const QString& program, int timeoutSeconds)
    : m_program(program.isEmpty() ? findProgram() : program)
    , m_timeoutSeconds(timeoutSeconds)
{
}

bool ZnOfficeConversion::available() const
{
    return !m_program.isEmpty();
}

// Office suites convert between their own formats and from or to a few common ones.
bool ZnOfficeConversion::handles(const QString& inputType, const QString& outputFormat)
{
    const bool officeInvolved = officeDocuments.contains(inputType) || officeDocuments.contains(outputFormat);
    const bool knownInput = officeDocuments.contains(inputType) || otherInputs.contains(inputType);
    const bool knownOutput = officeDocuments.contains(outputFormat) || otherOutputs.contains(outputFormat);
    return officeInvolved && knownInput && knownOutput && inputType != outputFormat;
}

QString ZnOfficeConversion::describe()
{
    const QString separator = QStringLiteral(", ");
    return QStringLiteral("%1, %2 -> %1, %3 (through the office suite; one side an office format)")
        .arg(officeDocuments.join(separator), otherInputs.join(separator), otherOutputs.join(separator));
}

ZnConversionOutcome ZnOfficeConversion::convert(const ZnConversionContext& context) const
{
    const QDir work(context.workDirectory);
    const QString document = work.filePath(QStringLiteral("document.") + context.inputType);
    const QString outputDirectory = work.filePath(QStringLiteral("out"));
    if (!QFile::copy(context.inputPath, document))
        return ZnConversionOutcome::unreadableInput();
    if (!work.mkpath(outputDirectory))
        return ZnConversionOutcome::unwritableOutput();

    const ZnConversionOutcome outcome = run(context, arguments(context, document, outputDirectory));
    if (!outcome.succeeded)
        return outcome;
    return takeResult(QDir(outputDirectory).filePath(QStringLiteral("document.") + context.outputFormat), context);
}

QString ZnOfficeConversion::findProgram()
{
    for (const QString& name : {QStringLiteral("soffice"), QStringLiteral("libreoffice")}) {
        const QString program = QStandardPaths::findExecutable(name);
        if (!program.isEmpty())
            return program;
    }
    return QString();
}

QStringList ZnOfficeConversion::arguments(const ZnConversionContext& context, const QString& document,
                                          const QString& outputDirectory)
{
    // A profile of its own lets conversions run side by side and leaves the user's alone.
    const QString profile = QDir(context.workDirectory).filePath(QStringLiteral("profile"));
    return {QStringLiteral("-env:UserInstallation=") + QUrl::fromLocalFile(profile).toString(),
            QStringLiteral("--headless"),
            QStringLiteral("--norestore"),
            QStringLiteral("--nolockcheck"),
            QStringLiteral("--convert-to"),
            context.outputFormat,
            QStringLiteral("--outdir"),
            outputDirectory,
            document};
}

ZnConversionOutcome ZnOfficeConversion::run(const ZnConversionContext& context, const QStringList& arguments) const
{
    ZnOfficeProcess process;
    process.setProgram(m_program);
    process.setArguments(arguments);
    process.setWorkingDirectory(context.workDirectory);
    // Into a file, read when the conversion fails: a full pipe must not stall the program.
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.setStandardOutputFile(QDir(context.workDirectory).filePath(outputLogName));
    process.start();
    if (!process.waitForStarted(startTimeoutMs))
        return ZnConversionOutcome::failure(QStringLiteral("conversion_failed"),
                                            QStringLiteral("the office program cannot be started"));

    const QDeadlineTimer deadline(m_timeoutSeconds * 1000);
    while (process.state() != QProcess::NotRunning && !process.waitForFinished(cancelPollMs)) {
        if (context.isCancelled() || deadline.hasExpired()) {
            process.killGroup();
            if (context.isCancelled())
                return ZnConversionOutcome::cancelled();
            return ZnConversionOutcome::failure(
                QStringLiteral("timeout"),
                QStringLiteral("the office program took longer than %1 s").arg(m_timeoutSeconds));
        }
    }
    // Helpers the program left behind end with it.
    process.killGroup();
    if (process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0)
        return ZnConversionOutcome::failure(
            QStringLiteral("conversion_failed"),
            withProgramMessage(QStringLiteral("the office program failed with exit code %1").arg(process.exitCode()),
                               context.workDirectory));
    return ZnConversionOutcome::success();
}

ZnConversionOutcome ZnOfficeConversion::takeResult(const QString& result, const ZnConversionContext& context)
{
    if (!QFile::exists(result))
        return ZnConversionOutcome::failure(
            QStringLiteral("conversion_failed"),
            withProgramMessage(QStringLiteral("the office program made no result"), context.workDirectory));
    if (QFileInfo(result).size() > context.outputLimit)
        return ZnConversionOutcome::outputTooLarge(context.outputLimit);
    QFile::remove(context.outputPath);
    return QFile::rename(result, context.outputPath) ? ZnConversionOutcome::success()
                                                     : ZnConversionOutcome::unwritableOutput();
}
