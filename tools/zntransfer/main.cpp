// zntransfer: converts one document through the transfer module, the way a host
// application uses it. Exit status: 0 done, 1 failed, 2 bad command line, 128 + signal when
// interrupted.

#include "ZnCliOptions.h"
#include "ZnInterruptWatcher.h"
#include "ZnTransferRun.h"

#include <QCoreApplication>

#include <cstdio>

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("zntransfer"));

    ZnCliOptions options;
    QString message;
    switch (options.parse(QCoreApplication::arguments(), &message)) {
    case ZnCliOptions::Parse::Help:
        std::printf("%s", qUtf8Printable(message));
        return 0;
    case ZnCliOptions::Parse::Invalid:
        std::fprintf(stderr, "zntransfer: %s\n", qUtf8Printable(message));
        return 2;
    case ZnCliOptions::Parse::Run:
        break;
    }

    ZnTransferRun run(options);
    QObject::connect(&run, &ZnTransferRun::finished, &app, &QCoreApplication::exit, Qt::QueuedConnection);
    // Watching from the start, an interrupt while the input is staged still cancels cleanly.
    ZnInterruptWatcher interrupts;
    QObject::connect(&interrupts, &ZnInterruptWatcher::interrupted, &run, &ZnTransferRun::interrupt);
    if (!run.start())
        return ZnTransferRun::exitFailure;
    return app.exec();
}
