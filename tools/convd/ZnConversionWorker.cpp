/*
 * Both ends of the worker's command line: arguments builds it for the parent, main and run read it
 * in the child. The child reports progress, notes and finally the outcome as messages on standard
 * output.
 */
#include "ZnConversionWorker.h"

#include "ZnConversionContext.h"
#include "ZnConverter.h"
#include "ZnServiceApplication.h"
#include "ZnWorkerMessage.h"

#include <QDir>

#include <cstdio>
#include <memory>

namespace {

// Must match the list in arguments, whose six entries follow the program name.
constexpr int argumentCount = 7;  // program, mode, input, type, format, output, limit
constexpr int outputFormatArgument = 4;

void say(const QByteArray& line)
{
    std::fwrite(line.constData(), 1, static_cast<size_t>(line.size()), stdout);
    // Standard output to a pipe is buffered, so without the flush progress would arrive late.
    std::fflush(stdout);
}

} // namespace

QStringList ZnConversionWorker::arguments(const QString& inputPath, const QString& inputType,
                                          const QString& outputFormat, const QString& outputPath, qint64 outputLimit)
{
    return {modeOption(), inputPath, inputType, outputFormat, outputPath, QString::number(outputLimit)};
}

bool ZnConversionWorker::isWorkerCall(int argc, char** argv)
{
    return argc > 1 && QString::fromLocal8Bit(argv[1]) == modeOption();
}

int ZnConversionWorker::main(int argc, char** argv)
{
    // The application object must exist before QCoreApplication::arguments works, so the format is
    // read from the raw argv.
    const bool laysOut = argc > outputFormatArgument && qstrcmp(argv[outputFormatArgument], "pdf") == 0;
    const std::unique_ptr<QCoreApplication> application(laysOut ? new ZnServiceApplication(argc, argv)
                                                                : new QCoreApplication(argc, argv));
    return run(QCoreApplication::arguments());
}

int ZnConversionWorker::run(const QStringList& programArguments)
{
    bool limitIsNumber = false;
    ZnConversionContext context;
    if (programArguments.size() == argumentCount)
        context.outputLimit = programArguments.at(6).toLongLong(&limitIsNumber);
    // A wrong argument count leaves limitIsNumber false, so this one test covers it as well as a
    // bad limit.
    if (!limitIsNumber || context.outputLimit < 0) {
        std::fprintf(stderr, "zn-convd: %s wants: input type format output limit\n", qUtf8Printable(modeOption()));
        return 2;
    }
    context.inputPath = programArguments.at(2);
    context.inputType = programArguments.at(3);
    context.outputFormat = programArguments.at(outputFormatArgument);
    context.outputPath = programArguments.at(5);
    // The parent must start the child in the job's private directory. isCancelled keeps its
    // default, as a cancel arrives as a kill.
    context.workDirectory = QDir::currentPath();
    context.reportProgress = [](int percent) { say(ZnWorkerMessage::progress(percent)); };
    context.note = [](const QString& text) { say(ZnWorkerMessage::note(text)); };
    say(ZnWorkerMessage::outcome(ZnConverter::convertHere(context)));
    // A failed conversion also exits with 0; the outcome message tells the difference.
    return 0;
}
