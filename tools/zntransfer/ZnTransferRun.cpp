#include "ZnTransferRun.h"

#include "ZnErrorText.h"
#include "ZnExitStatus.h"
#include "ZnImageEmbedding.h"
#include "ZnInterruptWatcher.h"
#include "ZnLocalService.h"
#include "ZnRandomId.h"
#include "ZnRunChecks.h"
#include "ZnStandardInputCopy.h"
#include "ZnVerboseLog.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cstdio>
#include <cstdlib>

namespace {

constexpr int defaultTransferTimeoutMs = 60000;
// Larger Markdown or HTML is sent as it is: the service lays out none that large.
constexpr qint64 maxEmbeddingDocumentBytes = 64 * 1024 * 1024;

// The module's inactivity timeout, read by the same rule as the module reads it.
int transferTimeoutMs()
{
    bool ok = false;
    const int milliseconds = qEnvironmentVariableIntValue("ZNTRANSFER_TIMEOUT_MS", &ok);
    return ok && milliseconds > 0 ? milliseconds : defaultTransferTimeoutMs;
}

// Machine-readable events go where the result does not.
std::FILE* eventStream(const ZnCliOptions& options)
{
    if (!options.json)
        return nullptr;
    return options.writesStandardOutput() ? stderr : stdout;
}

} // namespace

ZnTransferRun::ZnTransferRun(const ZnCliOptions& options)
    : m_options(options)
    , m_progress(stderr, ZnProgressReport::styleFor(stderr, options.quiet || options.json))
    , m_events(eventStream(options))
{
    m_deadline.setSingleShot(true);
    connect(&m_deadline, &QTimer::timeout, this, &ZnTransferRun::onTimeout);
    if (options.verbose)
        m_verbose = std::make_unique<ZnVerboseLog>(&m_progress, &m_events, options.json);
}

ZnTransferRun::~ZnTransferRun()
{
    // The module's services go first: their connections to the local service must be
    // closed before that one stops, or stopping would wait for them to time out.
    m_slots.clear();
    m_local.reset();
    m_verbose.reset();
    for (ZnOutputTarget& output : m_outputs)
        output.discard();
}

bool ZnTransferRun::start()
{
    QString error;
    m_task = buildTask();
    // The local service starts while the module loads.
    if (!prepare(&error) || !prepareServer(&m_task, &error) || !createSlots(&error)
        || !useLocalService(&m_task, &error) || !createPartFiles(&error)) {
        report(error);
        const bool interrupted = m_interruptSignal != 0;
        end(interrupted ? ZnInterruptWatcher::exitStatusFor(m_interruptSignal) : ZnExitStatus::failed,
            interrupted ? QStringLiteral("cancelled") : QStringLiteral("failed"), error);
        return false;
    }
    if (m_options.timeoutMs > 0)
        m_deadline.start(m_options.timeoutMs);
    for (const std::unique_ptr<ZnServiceSlot>& slot : m_slots)
        startNextBatch(slot.get());
    return true;
}

void ZnTransferRun::interrupt(int signalNumber)
{
    if (m_ended)
        return;
    // Before the tasks start: the step that waits (reading standard input, the local
    // service's start) stops.
    if (m_nextBatch == 0) {
        m_interruptSignal = signalNumber;
        return;
    }
    if (m_cancelling)
        return quitAtOnce(ZnInterruptWatcher::exitStatusFor(m_interruptSignal != 0 ? m_interruptSignal : signalNumber));
    m_interruptSignal = signalNumber;
    cancel(QStringLiteral("cancelling; interrupt again to quit at once"));
}

// Everything that can be checked without the service, so that nothing is sent for a run
// that cannot succeed.
bool ZnTransferRun::prepare(QString* error)
{
    return useOwnTemporaryDirectory(error) && ZnRunChecks::caFileIsUsable(error) && checkInputs(error)
           && ZnRunChecks::inputsAreWhatTheirNamesSay(m_inputs, error) && planOutputs(error)
           && (!m_options.server.isEmpty() || ZnRunChecks::localServiceConverts(m_inputs, m_options.toFormat, error));
}

// The module stages its copies of the inputs, and the local service keeps its store, in
// the system's temporary directory. Pointing that at a directory of this run's own keeps
// them from other users' eyes, and removing it removes every temporary file of the run.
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

bool ZnTransferRun::checkInputs(QString* error)
{
    for (const QString& input : m_options.inputs) {
        if (input == ZnCliOptions::standardStream) {
            if (!stageStandardInput(error))
                return false;
            continue;
        }
        const QFileInfo info(input);
        if (!info.isFile() || !info.isReadable()) {
            *error = info.isDir() ? QStringLiteral("%1 is a directory, not a document").arg(input)
                                  : QStringLiteral("cannot read %1").arg(input);
            return false;
        }
        if (!stageWithImages(info, error))
            return false;
    }
    if (!m_notEmbedded.isEmpty())
        std::fprintf(stderr, "zntransfer: warning: images not embedded, so not in the result: %s\n",
                     qUtf8Printable(m_notEmbedded.join(QLatin1String("; "))));
    qint64 total = 0;
    for (const QString& input : qAsConst(m_inputs))
        total += QFileInfo(input).size();
    m_progress.setUploadTotal(total);
    return true;
}

// A Markdown or HTML document goes as a copy that carries its images; the copy keeps the
// document's name, which the module and the service take its type from.
bool ZnTransferRun::stageWithImages(const QFileInfo& input, QString* error)
{
    const QString type = input.suffix().toLower();
    if (!m_options.embedImages || !ZnImageEmbedding::handles(type) || type == m_options.toFormat
        || input.size() > maxEmbeddingDocumentBytes) {
        m_inputs.append(input.absoluteFilePath());
        return true;
    }
    QFile document(input.absoluteFilePath());
    if (!document.open(QIODevice::ReadOnly)) {
        *error = QStringLiteral("cannot read %1: %2").arg(input.filePath(), document.errorString());
        return false;
    }
    const ZnImageEmbedding::Result embedded =
        ZnImageEmbedding::embed(document.readAll(), type, input.absolutePath());
    if (!embedded.notEmbedded.isEmpty())
        m_notEmbedded.append(input.fileName() + QLatin1String(": ") + embedded.notEmbedded.join(QLatin1String(", ")));
    if (embedded.document.size() == document.size()) {
        m_inputs.append(input.absoluteFilePath());
        return true;
    }
    const QDir staging(m_temporaryDirectory.path());
    const QString folder = QStringLiteral("document-%1").arg(m_inputs.size() + 1);
    QFile copy(QDir(staging.filePath(folder)).filePath(input.fileName()));
    if (!staging.mkdir(folder) || !copy.open(QIODevice::WriteOnly | QIODevice::NewOnly)
        || copy.write(embedded.document) != embedded.document.size() || !copy.flush()) {
        *error = QStringLiteral("cannot stage %1 with its images: %2").arg(input.filePath(), copy.errorString());
        return false;
    }
    m_inputs.append(copy.fileName());
    return true;
}

// The module reads documents from files, and takes their type from the name.
bool ZnTransferRun::stageStandardInput(QString* error)
{
    const QString path = QDir(m_temporaryDirectory.path()).filePath(QStringLiteral("stdin.") + m_options.fromFormat);
    switch (ZnStandardInputCopy::copyTo(path, [this] { return m_interruptSignal != 0; }, error)) {
    case ZnStandardInputCopy::Result::Done:
        m_inputs.append(path);
        return true;
    case ZnStandardInputCopy::Result::Stopped:
        *error = QStringLiteral("interrupted while reading standard input");
        return false;
    case ZnStandardInputCopy::Result::Failed:
        break;
    }
    return false;
}

bool ZnTransferRun::planOutputs(QString* error)
{
    const QStringList outputs = m_options.outputs();
    for (const QString& path : outputs) {
        ZnOutputTarget target(path);
        if (!target.plan(m_options.force, error))
            return false;
        m_outputs.push_back(target);
    }
    return true;
}

bool ZnTransferRun::prepareServer(ZnTransferTask* task, QString* error)
{
    if (!m_options.server.isEmpty()) {
        QString secret;
        if (!ZnRunChecks::readSecret(m_options, &secret, error))
            return false;
        task->scheme = m_options.server.scheme();
        task->host = m_options.server.host();
        task->port = QString::number(m_options.server.port(task->scheme == QLatin1String("https") ? 443 : 80));
        task->accessKey = m_options.accessKey;
        task->secretKey = secret;
        return true;
    }
    return startLocalService(error);
}

// A zn-convd of the run's own, of which the run is the one client: the whole store and every
// upload are its share. Its store goes into the run's temporary directory with the rest.
bool ZnTransferRun::startLocalService(QString* error)
{
    // The documents are the user's own: without a sandbox they still convert, and the user
    // is told by the service's warning.
    const QStringList arguments{QStringLiteral("--address-store-share"), QStringLiteral("100"),
                                QStringLiteral("--address-upload-share"), QStringLiteral("100"),
                                QStringLiteral("--sandbox-where-available")};
    m_local = std::make_unique<ZnLocalService>();
    m_local->withholdVariable(m_options.secretKeyVariable);
    connect(m_local.get(), &ZnLocalService::warning, this, &ZnTransferRun::report);
    connect(m_local.get(), &ZnLocalService::ended, this, [this](const QString& why) {
        if (!m_ended)
            report(why);
    });
    if (m_verbose)
        connect(m_local.get(), &ZnLocalService::logLine, m_verbose.get(), &ZnVerboseLog::showServiceLine);
    return m_local->start(arguments, error);
}

// Once the local service, if there is one, says where it serves, the task goes there.
bool ZnTransferRun::useLocalService(ZnTransferTask* task, QString* error)
{
    if (!m_local)
        return true;
    if (!m_local->waitUntilServing([this] { return m_interruptSignal != 0; }, error))
        return false;
    if (m_verbose && !m_options.json)
        report(QStringLiteral("local service: process %1, http://%2:%3")
                   .arg(m_local->processId())
                   .arg(m_local->host())
                   .arg(m_local->port()));
    task->scheme = QStringLiteral("http");
    task->host = m_local->host();
    task->port = QString::number(m_local->port());
    task->accessKey = m_local->accessKey();
    task->secretKey = m_local->secretKey();
    return true;
}

// --jobs 1 is one task of every document, as the module's chain carries them; otherwise a
// task per document. A run of no document (one in cloud storage) is one task.
void ZnTransferRun::planBatches()
{
    if (m_options.jobs == 1 || m_inputs.size() <= 1) {
        QList<int> all;
        for (int i = 0; i < m_inputs.size(); ++i)
            all.append(i);
        m_batches = {all};
    } else {
        for (int i = 0; i < m_inputs.size(); ++i)
            m_batches.append({i});
    }
    for (const QList<int>& batch : qAsConst(m_batches)) {
        qint64 bytes = 1;
        for (int input : batch)
            bytes += QFileInfo(m_inputs.at(input)).size();
        m_batchWeights.append(bytes);
        m_batchProgress.append(0);
    }
}

bool ZnTransferRun::createSlots(QString* error)
{
    const ZnCreateServiceInstanceFunction create = m_loader.load(error);
    if (!create)
        return false;
    planBatches();
    const int count = qMin(m_options.jobs, static_cast<int>(m_batches.size()));
    for (int i = 0; i < count; ++i) {
        auto slot = std::make_unique<ZnServiceSlot>();
        if (!slot->create(create, error)) {
            m_slots.clear();
            return false;
        }
        ZnServiceSlot* const raw = slot.get();
        connect(raw, &ZnServiceSlot::progressed, this,
                [this, raw](int batch, int progress) { onProgressed(raw, batch, progress); });
        connect(raw, &ZnServiceSlot::failed, this,
                [this, raw](int batch, ZnTransferTaskError taskError, const QString& code, const QString& message) {
                    onFailed(raw, batch, taskError, code, message);
                });
        connect(raw, &ZnServiceSlot::cancelFinished, this, [this, raw](int batch) { onCancelFinished(raw, batch); });
        m_slots.push_back(std::move(slot));
    }
    return true;
}

bool ZnTransferRun::createPartFiles(QString* error)
{
    QStringList partFiles;
    for (ZnOutputTarget& output : m_outputs) {
        if (!output.createPartFile(m_temporaryDirectory.path(), error))
            return false;
        partFiles.append(output.partFile());
    }
    m_progress.setDownloadFiles(partFiles);
    return true;
}

ZnTransferTask ZnTransferRun::taskFor(int batch) const
{
    ZnTransferTask task = m_task;
    task.passwords.clear();
    for (int input : m_batches.at(batch)) {
        task.files.append({m_inputs.at(input), m_outputs.empty() ? QString() : m_outputs.at(input).partFile()});
        if (!m_options.passwords.isEmpty())
            task.passwords.append(m_options.passwords.at(input));
    }
    // Each task is a session of its own to the service.
    if (batch > 0)
        task.sessionId = ZnRandomId::make(QString());
    return task;
}

// The documents of a task as the user named them, for events and errors; empty when one task
// carries the whole run, where saying so adds nothing.
QString ZnTransferRun::inputNames(int batch) const
{
    if (m_batches.size() <= 1)
        return QString();
    QStringList names;
    for (int input : m_batches.at(batch))
        names.append(m_options.inputs.value(input));
    return names.join(QLatin1String(", "));
}

// The tasks' figures weighed by their documents' sizes; 100 only once every task is done.
int ZnTransferRun::overallProgress() const
{
    qint64 total = 0;
    qint64 done = 0;
    for (int i = 0; i < m_batches.size(); ++i) {
        total += m_batchWeights.at(i);
        done += m_batchWeights.at(i) * m_batchProgress.at(i);
    }
    return m_doneTasks == m_batches.size() ? 100 : qMin(99, static_cast<int>(done / total));
}

ZnTransferTask ZnTransferRun::buildTask() const
{
    ZnTransferTask task;
    task.requestTagA = QStringLiteral("zntransfer");
    task.sessionId = ZnRandomId::make(QString());
    task.dcMode = m_options.dcMode;
    task.commitSuffix = m_options.commitSuffix;
    task.passwords = m_options.passwords;
    task.dcParams = m_options.dcParams;
    task.toFormat = m_options.toFormat;
    task.previewFormat = m_options.previewFormat;
    task.storageType = m_options.storageType;
    task.cloudUpload = m_options.cloud;
    task.cloudMd5 = m_options.cloudMd5;
    task.cloudSize = m_options.cloudSize;
    task.cloudType = m_options.cloudType;
    return task;
}

void ZnTransferRun::startNextBatch(ZnServiceSlot* slot)
{
    if (m_nextBatch >= m_batches.size())
        return;
    ++m_runningTasks;
    const int batch = m_nextBatch++;
    slot->start(batch, taskFor(batch));
}

void ZnTransferRun::onProgressed(ZnServiceSlot* slot, int batch, int progress)
{
    if (m_ended)
        return;
    m_events.progress(progress, ZnProgressReport::phase(progress), inputNames(batch));
    m_batchProgress[batch] = progress;
    if (progress >= 100)
        ++m_doneTasks;
    m_progress.show(overallProgress());
    if (progress >= 100)
        onTaskEnded(slot);
}

void ZnTransferRun::onFailed(ZnServiceSlot* slot, int batch, ZnTransferTaskError error, const QString& code,
                             const QString& message)
{
    if (m_ended)
        return;
    const QString text = ZnErrorText::describe(error, code, message, transferTimeoutMs());
    const QString input = inputNames(batch);
    m_events.error(error, ZnErrorText::categoryPhrase(error), code, ZnErrorText::readableMessage(message), text, input);
    const QString reported = input.isEmpty() ? text : input + QStringLiteral(": ") + text;
    report(reported);
    if (m_failure.isEmpty()) {
        m_failure = reported;
        stopTasks();
    }
    onTaskEnded(slot);
}

void ZnTransferRun::onCancelFinished(ZnServiceSlot* slot, int batch)
{
    if (m_ended)
        return;
    m_events.cancelFinished(inputNames(batch));
    onTaskEnded(slot);
}

// A slot whose task has ended takes the next one, unless the run is stopping; the run ends
// with its last task.
void ZnTransferRun::onTaskEnded(ZnServiceSlot* slot)
{
    --m_runningTasks;
    startNextBatch(slot);
    if (m_runningTasks == 0)
        endAfterLastTask();
}

void ZnTransferRun::endAfterLastTask()
{
    if (!m_failure.isEmpty())
        return end(ZnExitStatus::failed, QStringLiteral("failed"), m_failure);
    if (m_doneTasks == m_batches.size()) {
        m_progress.end();
        return commitResults();
    }
    if (m_interruptSignal != 0) {
        say(QStringLiteral("cancelled"));
        return end(ZnInterruptWatcher::exitStatusFor(m_interruptSignal), QStringLiteral("cancelled"));
    }
    if (m_timedOut)
        return end(ZnExitStatus::timedOut, QStringLiteral("timed out"));
    end(ZnExitStatus::failed, QStringLiteral("cancelled"));
}

// No task starts any more, and those running are cancelled with the service.
void ZnTransferRun::stopTasks()
{
    m_nextBatch = m_batches.size();
    for (const std::unique_ptr<ZnServiceSlot>& slot : m_slots)
        slot->cancel();
}

void ZnTransferRun::commitResults()
{
    if (!m_options.fetchesResults()) {
        say(QStringLiteral("converted; the service keeps the results (storage type \"%1\")").arg(m_options.storageType));
        return end(ZnExitStatus::done, QStringLiteral("kept by the service"));
    }
    QString failures;
    for (ZnOutputTarget& output : m_outputs) {
        QString error;
        if (!output.commit(&error)) {
            report(error);
            failures += (failures.isEmpty() ? QString() : QStringLiteral("; ")) + error;
            continue;
        }
        m_written.append(output.displayName());
        say(QStringLiteral("result written to %1").arg(output.displayName()));
    }
    if (!failures.isEmpty())
        return end(ZnExitStatus::failed, QStringLiteral("failed"), failures);
    end(ZnExitStatus::done, QStringLiteral("written"));
}

void ZnTransferRun::onTimeout()
{
    if (m_ended || m_cancelling)
        return;
    m_timedOut = true;
    report(QStringLiteral("no result after %1 s: cancelling").arg(m_options.timeoutMs / 1000.0));
    cancel(QString());
}

void ZnTransferRun::cancel(const QString& why)
{
    m_cancelling = true;
    m_deadline.stop();
    if (!why.isEmpty())
        say(why);
    stopTasks();
}

// Nothing more is waited for, but nothing is left behind either: the part files and the
// temporary directory go before the process does.
void ZnTransferRun::quitAtOnce(int status)
{
    for (ZnOutputTarget& output : m_outputs)
        output.discard();
    m_local.reset();
    m_temporaryDirectory.remove();
    report(QStringLiteral("quit without waiting for the service"));
    m_events.end(status, QStringLiteral("cancelled"), {}, QStringLiteral("interrupted twice"));
    std::fflush(nullptr);
    std::_Exit(status);
}

void ZnTransferRun::end(int status, const QString& outcome, const QString& reason)
{
    m_ended = true;
    m_deadline.stop();
    m_exitStatus = status;
    for (ZnOutputTarget& output : m_outputs)
        output.discard();
    m_events.end(status, outcome, m_written, reason);
    emit finished(status);
}

// Errors: always printed.
void ZnTransferRun::report(const QString& message)
{
    m_progress.end();
    std::fprintf(stderr, "zntransfer: %s\n", qUtf8Printable(message));
    std::fflush(stderr);
}

// What went right: not with --quiet.
void ZnTransferRun::say(const QString& message)
{
    if (!m_options.quiet)
        report(message);
}
