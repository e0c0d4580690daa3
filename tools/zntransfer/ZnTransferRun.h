#pragma once

#include "ZnCliOptions.h"
#include "ZnModuleLoader.h"
#include "ZnProgressBar.h"
#include "ZnTransferObserver.h"

#include <zntransfer/ZnTransferTask.h>

#include <QObject>
#include <QTemporaryDir>

#include <memory>

class IZnTransferService;
class ZnConversionService;

// One invocation of the command-line host: it starts the embedded service when no server
// is named, loads the module, runs one task and reports how it ended. The result goes to a
// part file next to OUTPUT, which replaces OUTPUT only once the task has succeeded, so a
// failed or cancelled run never leaves a truncated OUTPUT behind. Lives in the main thread.
class ZnTransferRun : public QObject
{
    Q_OBJECT
public:
    static constexpr int exitFailure = 1;

    explicit ZnTransferRun(const ZnCliOptions& options);
    ~ZnTransferRun() override;

    // False when the task could not be started; the reason has been printed.
    bool start();
    // The first interrupt cancels the task; another one gives up waiting for the cancel.
    void interrupt(int signalNumber);

signals:
    void finished(int exitCode);

private:
    bool checkInput(QString* error) const;
    bool useOwnTemporaryDirectory(QString* error);
    bool prepareServer(ZnTransferTask* task, QString* error);
    bool createService(QString* error);
    bool preparePartFile(QString* error);
    ZnTransferTask buildTask() const;

    void onProgressed(int progress);
    void onFailed(ZnTransferTaskError error, const QString& code, const QString& message);
    void onCancelFinished();
    void end(int exitCode);
    void report(const QString& message);
    static bool replaceFile(const QString& from, const QString& to);

    const ZnCliOptions m_options;
    QTemporaryDir m_temporaryDirectory;
    ZnProgressBar m_progress;
    ZnTransferObserver m_observer;
    ZnModuleLoader m_loader;
    std::unique_ptr<ZnConversionService> m_embedded;  // destroyed after the module's service
    IZnTransferService* m_service = nullptr;
    QString m_partFile;
    int m_interruptSignal = 0;
    bool m_ended = false;
};
