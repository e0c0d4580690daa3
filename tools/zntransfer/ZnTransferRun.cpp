#include "ZnTransferRun.h"

#include "ZnConversionService.h"
#include "ZnErrorText.h"
#include "ZnInterruptWatcher.h"
#include "ZnRandomId.h"

#include <zntransfer/IZnTransferService.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cstdio>

#if defined(Q_OS_WIN)
#  include <windows.h>
#endif

namespace {
const QString embeddedAccessKey = QStringLiteral("zntransfer");
}

ZnTransferRun::ZnTransferRun(const ZnCliOptions& options)
    : m_options(options)
    , m_progress(stderr, ZnProgressBar::isTerminal(stderr))
{
    connect(&m_observer, &ZnTransferObserver::progressed, this, &ZnTransferRun::onProgressed);
    connect(&m_observer, &ZnTransferObserver::failed, this, &ZnTransferRun::onFailed);
    connect(&m_observer, &ZnTransferObserver::cancelFinished, this, &ZnTransferRun::onCancelFinished);
}

ZnTransferRun::~ZnTransferRun()
{
    // The module's service goes first: its connections to the embedded service must be
    // closed before that one stops, or stopping would wait for them to time out.
    delete m_service;
    m_embedded.reset();
    if (!m_partFile.isEmpty())
        QFile::remove(m_partFile);
}

bool ZnTransferRun::start()
{
    QString error;
    ZnTransferTask task = buildTask();
    if (!checkInput(&error) || !useOwnTemporaryDirectory(&error) || !prepareServer(&task, &error)
        || !createService(&error) || !preparePartFile(&error)) {
        report(error);
        return false;
    }
    task.files = {{QFileInfo(m_options.input).absoluteFilePath(), m_partFile}};
    m_service->startTransferTask(task);
    return true;
}

void ZnTransferRun::interrupt(int signalNumber)
{
    if (m_ended)
        return;
    if (m_interruptSignal != 0)
        return end(ZnInterruptWatcher::exitStatusFor(m_interruptSignal));
    m_interruptSignal = signalNumber;
    report(QStringLiteral("cancelling; interrupt again to quit at once"));
    m_service->cancelTransferTask();
}

bool ZnTransferRun::checkInput(QString* error) const
{
    const QFileInfo input(m_options.input);
    if (input.isFile() && input.isReadable())
        return true;
    *error = QStringLiteral("cannot read %1").arg(m_options.input);
    return false;
}

// The module stages the input under a name made of the current second and the file's
// position, so two runs started in the same second would collide in a shared directory.
// A directory of this run's own also keeps the staged copy from other users' eyes.
bool ZnTransferRun::useOwnTemporaryDirectory(QString* error)
{
    if (!m_temporaryDirectory.isValid()) {
        *error = QStringLiteral("cannot create a temporary directory: %1").arg(m_temporaryDirectory.errorString());
        return false;
    }
    const QByteArray path = QFile::encodeName(QDir::toNativeSeparators(m_temporaryDirectory.path()));
#if defined(Q_OS_WIN)
    qputenv("TMP", path);
    qputenv("TEMP", path);
#else
    qputenv("TMPDIR", path);
#endif
    if (QDir::tempPath() != m_temporaryDirectory.path()) {
        *error = QStringLiteral("cannot use %1 for temporary files").arg(m_temporaryDirectory.path());
        return false;
    }
    return true;
}

bool ZnTransferRun::prepareServer(ZnTransferTask* task, QString* error)
{
    if (!m_options.server.isEmpty()) {
        const QByteArray secret = qgetenv(m_options.secretKeyVariable.toLocal8Bit().constData());
        if (secret.isEmpty()) {
            *error = QStringLiteral("the environment variable %1 holds no secret key").arg(m_options.secretKeyVariable);
            return false;
        }
        task->scheme = m_options.server.scheme();
        task->host = m_options.server.host();
        task->port = QString::number(m_options.server.port(task->scheme == QLatin1String("https") ? 443 : 80));
        task->accessKey = m_options.accessKey;
        task->secretKey = QString::fromLocal8Bit(secret);
        return true;
    }
    // The embedded service and the task share a secret made for this run alone.
    ZnServiceSettings settings;
    settings.accessKey = embeddedAccessKey;
    settings.secretKey = ZnRandomId::make(QString()) + ZnRandomId::make(QString());
    m_embedded = std::make_unique<ZnConversionService>(settings);
    if (!m_embedded->start(error))
        return false;
    task->scheme = QStringLiteral("http");
    task->host = settings.listenAddress;
    task->port = QString::number(m_embedded->port());
    task->accessKey = settings.accessKey;
    task->secretKey = settings.secretKey;
    return true;
}

bool ZnTransferRun::createService(QString* error)
{
    const ZnCreateServiceInstanceFunction create = m_loader.load(error);
    if (!create)
        return false;
    void* service = nullptr;
    if (create(QStringLiteral("IZnTransferService"), &m_observer, &service) != ZN_S_OK || !service) {
        *error = QStringLiteral("the module offers no IZnTransferService");
        return false;
    }
    m_service = static_cast<IZnTransferService*>(service);
    return true;
}

bool ZnTransferRun::preparePartFile(QString* error)
{
    const QFileInfo output(m_options.output);
    const QString path = output.absoluteDir().filePath(
        QStringLiteral(".%1.%2.part").arg(output.fileName(), ZnRandomId::make(QString()).left(8)));
    QFile part(path);
    if (!part.open(QIODevice::WriteOnly | QIODevice::NewOnly)) {
        *error = QStringLiteral("cannot write to %1: %2").arg(output.absolutePath(), part.errorString());
        return false;
    }
    m_partFile = path;
    return true;
}

ZnTransferTask ZnTransferRun::buildTask() const
{
    ZnTransferTask task;
    task.requestTagA = QStringLiteral("zntransfer");
    task.sessionId = ZnRandomId::make(QString());
    task.dcMode = 1;
    task.commitSuffix = QStringLiteral("zntransfer");
    task.toFormat = m_options.toFormat;
    task.storageType = QStringLiteral("ic");
    return task;
}

void ZnTransferRun::onProgressed(int progress)
{
    if (m_ended)
        return;
    m_progress.show(progress);
    if (progress < 100)
        return;
    m_progress.end();
    if (!replaceFile(m_partFile, m_options.output)) {
        report(QStringLiteral("cannot replace %1 with the result").arg(m_options.output));
        return end(exitFailure);
    }
    m_partFile.clear();
    end(0);
}

void ZnTransferRun::onFailed(ZnTransferTaskError error, const QString& code, const QString& message)
{
    if (m_ended)
        return;
    report(ZnErrorText::describe(error, code, message));
    end(exitFailure);
}

void ZnTransferRun::onCancelFinished()
{
    if (m_ended)
        return;
    report(QStringLiteral("cancelled"));
    end(m_interruptSignal != 0 ? ZnInterruptWatcher::exitStatusFor(m_interruptSignal) : exitFailure);
}

void ZnTransferRun::end(int exitCode)
{
    m_ended = true;
    emit finished(exitCode);
}

void ZnTransferRun::report(const QString& message)
{
    m_progress.end();
    std::fprintf(stderr, "zntransfer: %s\n", qUtf8Printable(message));
    std::fflush(stderr);
}

// Replaces the target in one step, so that it is always either the old file or the new one.
bool ZnTransferRun::replaceFile(const QString& from, const QString& to)
{
#if defined(Q_OS_WIN)
    return MoveFileExW(reinterpret_cast<const wchar_t*>(QDir::toNativeSeparators(from).utf16()),
                       reinterpret_cast<const wchar_t*>(QDir::toNativeSeparators(to).utf16()),
                       MOVEFILE_REPLACE_EXISTING)
           != 0;
#else
    return std::rename(QFile::encodeName(from).constData(), QFile::encodeName(to).constData()) == 0;
#endif
}
