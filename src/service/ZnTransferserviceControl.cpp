#include "service/ZnTransferserviceControl.h"

#include "service/ZnExclusiveFileCopy.h"

#include <QDateTime>
#include <QFile>
#include <QFileInfo>

ZnTransferserviceControl::ZnTransferserviceControl(QObject* observer, QObject* parent)
    : QObject(parent), observer(observer), task(nullptr)
{
}

// The service deletes the control after its worker thread has ended, so the copies of a
// task still running go here and are not left behind.
ZnTransferserviceControl::~ZnTransferserviceControl()
{
    removeStagedFiles();
    delete task;
}

void ZnTransferserviceControl::setObserver(QObject* newObserver)
{
    observer = newObserver;
}

void ZnTransferserviceControl::startTransferTask(const ZnTransferTask& source)
{
    if (!task)
        task = new ZnTransferTask;
    // Implicit sharing: the host's lists are detached from, never written to.
    *task = source;
    stagedCount = 0;
    overallProgress.reset();
    applyDefaults();
    if (!stageAllInputs()) {
        notifyError(StartUploadError, QString(), QString());
        removeStagedFiles();
        return;
    }
    emit signalStartTranseferTask(*task);
}

void ZnTransferserviceControl::cancelTransferTask()
{
    emit signalCancelTransferTask();
}

void ZnTransferserviceControl::applyDefaults()
{
    if (task->scheme.isEmpty())
        task->scheme = QStringLiteral("https");
    if (task->port.isEmpty())
        task->port = QStringLiteral("443");
    if (task->host.isEmpty())
        task->host = QStringLiteral(ZNTRANSFER_DEFAULT_HOST);
}

bool ZnTransferserviceControl::stageAllInputs()
{
    for (int index = 0; index < task->files.size(); ++index) {
        const QString staged = stageInputFile(index, task->files.at(index).first);
        if (staged.isEmpty())
            return false;
        task->files[index].first = staged;
        ++stagedCount;
    }
    return true;
}

QString ZnTransferserviceControl::stageInputFile(int index, const QString& inputPath)
{
    if (!stagingDirectory)
        stagingDirectory = std::make_unique<ZnStagingDirectory>();
    if (!stagingDirectory->isValid())
        return QString();
    const QString suffix = QFileInfo(inputPath).suffix();
    const quint32 seconds = quint32(QDateTime::currentSecsSinceEpoch());
    const QString target = QStringLiteral("%1/%2_%3.%4")
                               .arg(stagingDirectory->path())
                               .arg(seconds)
                               .arg(index)
                               .arg(suffix);
    if (!ZnExclusiveFileCopy::copy(inputPath, target))
        return QString();
    return target;
}

void ZnTransferserviceControl::removeStagedFiles()
{
    for (int index = 0; index < stagedCount; ++index)
        QFile::remove(task->files.at(index).first);
    stagedCount = 0;
    stagingDirectory.reset();
}

void ZnTransferserviceControl::onTransferError(ZnTransferTaskError errortype, QString errorcode,
                                               QString errormsg)
{
    notifyError(errortype, errorcode, errormsg);
    removeStagedFiles();
}

void ZnTransferserviceControl::onTransferCancelFinished()
{
    if (observer)
        QMetaObject::invokeMethod(observer, "onTransferCancelFinished", Qt::QueuedConnection);
    removeStagedFiles();
}

void ZnTransferserviceControl::onQueryTransferProgress(int jobProgress)
{
    notifyProgress(overallProgress.job(jobProgress));
}

void ZnTransferserviceControl::onTransferStep(ZnTransferStep step)
{
    if (step != TransferFinished)
        return;
    removeStagedFiles();
    notifyProgress(overallProgress.finished());
}

void ZnTransferserviceControl::onUploadByte(qlonglong uploadByte, qlonglong totalByte)
{
    notifyProgress(overallProgress.upload(uploadByte, totalByte));
}

void ZnTransferserviceControl::onDownloadByte(qlonglong downloadByte, qlonglong totalByte)
{
    notifyProgress(overallProgress.download(downloadByte, totalByte));
}

void ZnTransferserviceControl::notifyProgress(std::optional<int> figure)
{
    if (observer && figure)
        QMetaObject::invokeMethod(observer, "onTransferProgress", Qt::QueuedConnection,
                                  Q_ARG(int, *figure));
}

void ZnTransferserviceControl::notifyError(ZnTransferTaskError errortype,
                                           const QString& errorcode, const QString& errormsg)
{
    if (observer)
        QMetaObject::invokeMethod(observer, "onTransferError", Qt::QueuedConnection,
                                  Q_ARG(ZnTransferTaskError, errortype),
                                  Q_ARG(QString, errorcode), Q_ARG(QString, errormsg));
}
