// zntransfer: converts documents through the transfer module, the way a host application
// uses it. The exit statuses are listed in ZnExitStatus.h and by --help.

#include "ZnCliHelp.h"
#include "ZnCliOptions.h"
#include "ZnExitStatus.h"
#include "ZnInterruptWatcher.h"
#include "ZnJsonEvents.h"
#include "ZnTransferRun.h"

#include <QCoreApplication>

#include <csignal>
#include <cstdio>

int main(int argc, char** argv)
{
#if !defined(Q_OS_WIN)
    // A reader that goes away shows as a failed write of the result, not as a killed process
    // that leaves its part files behind.
    std::signal(SIGPIPE, SIG_IGN);
#endif
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("zntransfer"));
    QCoreApplication::setApplicationVersion(QStringLiteral(ZNTRANSFER_VERSION));

    ZnCliOptions options;
    QString message;
    switch (options.parse(QCoreApplication::arguments(), &message)) {
    case ZnCliOptions::Parse::Help:
        std::printf("%s", qUtf8Printable(ZnCliHelp::text(message, options.secretKeyVariable)));
        return ZnExitStatus::done;
    case ZnCliOptions::Parse::Version:
        std::printf("zntransfer %s\n", ZNTRANSFER_VERSION);
        return ZnExitStatus::done;
    case ZnCliOptions::Parse::ListFormats:
        std::printf("%s", qUtf8Printable(ZnCliHelp::conversionPairs()));
        return ZnExitStatus::done;
    case ZnCliOptions::Parse::Invalid:
        if (options.json)
            ZnJsonEvents(options.writesStandardOutput() ? stderr : stdout).usageError(message);
        else
            std::fprintf(stderr, "zntransfer: %s\n", qUtf8Printable(message));
        return ZnExitStatus::usage;
    case ZnCliOptions::Parse::Run:
        break;
    }
    for (const QString& warning : qAsConst(options.warnings))
        std::fprintf(stderr, "zntransfer: warning: %s\n", qUtf8Printable(warning));

    ZnTransferRun run(options);
    QObject::connect(&run, &ZnTransferRun::finished, &app, &QCoreApplication::exit, Qt::QueuedConnection);
    // Watching from the start, an interrupt while the inputs are staged still cancels cleanly.
    ZnInterruptWatcher interrupts;
    QObject::connect(&interrupts, &ZnInterruptWatcher::interrupted, &run, &ZnTransferRun::interrupt);
    if (!run.start())
        return run.exitStatus();
    return app.exec();
}
