#include "service/ZnTransferServiceImpl.h"

#include "engine/ZnTransferRequestManager.h"
#include "service/ZnTransferserviceControl.h"

#include <zntransfer/ZnTransferStep.h>
#include <zntransfer/ZnTransferTaskError.h>

#include <openssl/crypto.h>

ZnTransferServiceImpl::ZnTransferServiceImpl(QObject* observer)
    : requestManager(nullptr), control(nullptr), workerThread()
{
    requestManager = new ZnTransferRequestManager(nullptr);
    requestManager->moveToThread(&workerThread);
    // The engine goes in its own thread as the thread ends, so its timers and network
    // channels are stopped where they run.
    QObject::connect(&workerThread, &QThread::finished, requestManager, &QObject::deleteLater);
    // The signing state the TLS library keeps for this thread is freed in the thread itself,
    // before wait() returns, so nothing of it outlives the service.
    QObject::connect(&workerThread, &QThread::finished, [] { OPENSSL_thread_stop(); });
    qRegisterMetaType<ZnTransferTaskError>("ZnTransferTaskError");
    qRegisterMetaType<ZnTransferStep>("ZnTransferStep");
    // The start signal carries the task across threads; registering it here spares the host.
    qRegisterMetaType<ZnTransferTask>("ZnTransferTask");
    control = new ZnTransferserviceControl(observer, nullptr);
    control->setDigestReceiver(requestManager);
    wired = connectControlAndEngine();
    // Names the thread in debuggers and process listings.
    workerThread.setObjectName(QStringLiteral("ZnServiceWorker"));
    workerThread.start(QThread::InheritPriority);
}

// Nothing on the worker waits on the network or sleeps, so the wait is as short as the
// event it is handling and the engine's own deletion.
ZnTransferServiceImpl::~ZnTransferServiceImpl()
{
    workerThread.quit();
    workerThread.wait();
    requestManager = nullptr;
    delete control;
}

void ZnTransferServiceImpl::startTransferTask(const ZnTransferTask& task)
{
    control->startTransferTask(task);
}

void ZnTransferServiceImpl::cancelTransferTask()
{
    control->cancelTransferTask();
}

void ZnTransferServiceImpl::setObserver(QObject* observer)
{
    control->setObserver(observer);
}

bool ZnTransferServiceImpl::isWired() const
{
    return wired;
}

// Made by signature text, as SIGNAL and SLOT would write it. The byte counts are spelled
// qint64 here and qlonglong in the declarations; Qt resolves both names to the same type.
bool ZnTransferServiceImpl::connectControlAndEngine()
{
    const QObject* engine = requestManager;
    const struct
    {
        const QObject* sender;
        const char* signal;
        const QObject* receiver;
        const char* slot;
    } connections[] = {
        {control, "2signalStartTranseferTask(ZnTransferTask)", engine, "1onStart(ZnTransferTask)"},
        {control, "2signalCancelTransferTask()", engine, "1onStop()"},
        {engine, "2signalError(ZnTransferTaskError, QString, QString)", control,
         "1onTransferError(ZnTransferTaskError, QString, QString)"},
        {engine, "2signalTransferCancelFinished()", control, "1onTransferCancelFinished()"},
        {engine, "2signalQueryTransferProgress(int)", control, "1onQueryTransferProgress(int)"},
        {engine, "2signalTransferStep(ZnTransferStep)", control, "1onTransferStep(ZnTransferStep)"},
        {engine, "2signalUploadByte(qint64, qint64)", control, "1onUploadByte(qint64, qint64)"},
        {engine, "2signalDownloadByte(qint64, qint64)", control, "1onDownloadByte(qint64, qint64)"},
    };
    bool allMade = true;
    for (const auto& connection : connections) {
        const bool made = QObject::connect(connection.sender, connection.signal,
                                           connection.receiver, connection.slot,
                                           Qt::AutoConnection);
        allMade = allMade && made;
    }
    // Queued into the host's thread, where the control and its copies live.
    const bool releaseMade = static_cast<bool>(
        QObject::connect(requestManager, &ZnTransferRequestManager::signalInputReleased, control,
                         [control = control](const QString& stagedPath) { control->releaseStagedCopy(stagedPath); }));
    return allMade && releaseMade;
}
