#include "ZnTransferRun.h"

#include "ZnCliHelp.h"
#include "ZnErrorText.h"
#include "ZnExitStatus.h"
#include "ZnImageEmbedding.h"
#include "ZnInterruptWatcher.h"
#include "ZnLocalService.h"
#include "ZnOutputDirectory.h"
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
    if (!prepare(&error)) {
        fail(error);
        return false;
    }
    checkDocuments();
    if (m_interruptSignal != 0) {
        fail(QStringLiteral("interrupted while reading standard input"));
        return false;
    }
    if (!m_failedDocuments.isEmpty() && !m_options.keepGoing) {
        refuseRun();
        return false;
    }
    if (m_planned.isEmpty() && !m_options.inputs.isEmpty()) {
        endWithoutTasks();
        return true;
    }
    // A secret key file that cannot be read or holds no key is a setting that cannot be
    // used, as an empty variable is: nothing is started.
    QString secret;
    if (!m_options.server.isEmpty() && !ZnRunChecks::readSecret(m_options, &secret, &error)) {
        fail(error, ZnExitStatus::usage);
        return false;
    }
    // The local service starts while the module loads.
    if (!makeOutputDirectory(&error) || !prepareServer(&m_task, secret, &error) || !createSlots(&error)
        || !useLocalService(&m_task, &error) || !createPartFiles(&error)) {
        fail(error);
        return false;
    }
    startTasks();
    return true;
}

void ZnTransferRun::fail(const QString& error, int status)
{
    report(error);
    const bool interrupted = m_interruptSignal != 0;
    end(interrupted ? ZnInterruptWatcher::exitStatusFor(m_interruptSignal) : status,
        interrupted ? QStringLiteral("cancelled") : QStringLiteral("failed"), error);
}

void ZnTransferRun::startTasks()
{
    if (m_options.timeoutMs > 0)
        m_deadline.start(m_options.timeoutMs);
    for (const std::unique_ptr<ZnServiceSlot>& slot : m_slots)
        startNextBatch(slot.get());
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

// What every document depends on.
bool ZnTransferRun::prepare(QString* error)
{
    return useOwnTemporaryDirectory(error);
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

// Each document is looked at before anything is sent, so that a batch that cannot be
// converted as asked says so of every document at once. A document whose output exists is
// skipped, when so asked, without a look at its input.
void ZnTransferRun::checkDocuments()
{
    const QStringList outputs = m_options.outputs();
    const ZnOutputTarget::Directory directory = m_options.outputDirectory.isEmpty()
                                                    ? ZnOutputTarget::Directory::MustExist
                                                    : ZnOutputTarget::Directory::MadeByTheRun;
    for (const QString& path : outputs)
        m_outputs.emplace_back(path, directory);
    for (int index = 0; index < m_options.inputs.size() && m_interruptSignal == 0; ++index) {
        m_inputs.append(QString());
        QString outputError;
        const ZnOutputTarget::Plan plan = m_outputs.empty() ? ZnOutputTarget::Plan::Write
                                                            : m_outputs.at(index).plan(m_options.force, &outputError);
        if (plan == ZnOutputTarget::Plan::Exists && m_options.skipExisting) {
            say(QStringLiteral("skipped: %1 exists").arg(m_outputs.at(index).displayName()));
            m_events.skipped(m_options.inputs.at(index), m_outputs.at(index).displayName());
            continue;
        }
        const bool inputUsable = checkInput(index);
        if (plan != ZnOutputTarget::Plan::Write)
            refuse(index, outputError,
                   plan == ZnOutputTarget::Plan::Exists ? ZnExitStatus::outputExists : ZnExitStatus::failed);
        if (inputUsable && plan == ZnOutputTarget::Plan::Write)
            m_planned.append(index);
    }
    if (m_localRefused)
        report(QStringLiteral("the local service converts:\n%1").arg(ZnCliHelp::localConversions().chopped(1)));
    if (!m_notEmbedded.isEmpty())
        std::fprintf(stderr, "zntransfer: warning: images not embedded, so not in the result: %s\n",
                     qUtf8Printable(m_notEmbedded.join(QLatin1String("; "))));
    qint64 total = 0;
    for (int index : qAsConst(m_planned))
        total += QFileInfo(m_inputs.at(index)).size();
    m_progress.setUploadTotal(total);
}

bool ZnTransferRun::checkInput(int index)
{
    QString error;
    const QString& input = m_options.inputs.at(index);
    if (!stageInput(index, &error)
        || !ZnRunChecks::inputsAreWhatTheirNamesSay({m_inputs.at(index)}, {input}, &error)) {
        if (m_interruptSignal == 0)
            refuse(index, error, ZnExitStatus::failed);
        return false;
    }
    if (!m_options.server.isEmpty())
        return true;
    const QString refusal =
        ZnRunChecks::localServiceRefusal(input, m_options.inputType(input), m_options.toFormat);
    if (refusal.isEmpty())
        return true;
    m_localRefused = true;
    refuse(index, refusal, ZnExitStatus::conversionFailed);
    return false;
}

bool ZnTransferRun::stageInput(int index, QString* error)
{
    const QString& input = m_options.inputs.at(index);
    if (input == ZnCliOptions::standardStream)
        return stageStandardInput(index, error);
    const QFileInfo info(input);
    if (info.isDir()) {
        *error = QStringLiteral("%1 is a directory, not a document").arg(input);
        return false;
    }
    // A FIFO or a device would block the open, or never end.
    if (info.exists() && !info.isFile()) {
        *error = QStringLiteral("cannot read %1: it is no regular file").arg(input);
        return false;
    }
    // Opened to learn the system's reason when it cannot be read.
    QFile file(input);
    if (!file.open(QIODevice::ReadOnly)) {
        *error = QStringLiteral("cannot read %1: %2").arg(input, file.errorString());
        return false;
    }
    return stageWithImages(index, info, error);
}

// A Markdown or HTML document goes as a copy that carries its images; the copy keeps the
// document's name, which the module and the service take its type from.
bool ZnTransferRun::stageWithImages(int index, const QFileInfo& input, QString* error)
{
    const QString type = m_options.inputType(input.filePath());
    if (!m_options.embedImages || !ZnImageEmbedding::handles(type) || type == m_options.toFormat
        || input.size() > maxEmbeddingDocumentBytes)
        return stageUnderItsType(index, input, error);
    QFile document(input.absoluteFilePath());
    if (!document.open(QIODevice::ReadOnly)) {
        *error = QStringLiteral("cannot read %1: %2").arg(input.filePath(), document.errorString());
        return false;
    }
    const ZnImageEmbedding::Result embedded =
        ZnImageEmbedding::embed(document.readAll(), type, input.absolutePath());
    if (!embedded.notEmbedded.isEmpty())
        m_notEmbedded.append(input.fileName() + QLatin1String(": ") + embedded.notEmbedded.join(QLatin1String(", ")));
    if (embedded.document.size() == document.size())
        return stageUnderItsType(index, input, error);
    QFile copy(stagingPath(index, input));
    if (copy.fileName().isEmpty() || !copy.open(QIODevice::WriteOnly | QIODevice::NewOnly)
        || copy.write(embedded.document) != embedded.document.size() || !copy.flush()) {
        *error = QStringLiteral("cannot stage %1 with its images: %2").arg(input.filePath(), copy.errorString());
        return false;
    }
    m_inputs[index] = copy.fileName();
    return true;
}

// The module and the service take a document's type from its name: a document whose name
// says another type than --from goes under a name that says it, as a link to it where links
// cost nothing.
bool ZnTransferRun::stageUnderItsType(int index, const QFileInfo& input, QString* error)
{
    if (input.suffix().toLower() == m_options.inputType(input.filePath())) {
        m_inputs[index] = input.absoluteFilePath();
        return true;
    }
    const QString staged = stagingPath(index, input);
#if defined(Q_OS_WIN)
    const bool made = !staged.isEmpty() && QFile::copy(input.absoluteFilePath(), staged);
#else
    const bool made = !staged.isEmpty() && QFile::link(input.absoluteFilePath(), staged);
#endif
    if (!made) {
        *error = QStringLiteral("cannot stage %1 as %2").arg(input.filePath(), m_options.fromFormat);
        return false;
    }
    m_inputs[index] = staged;
    return true;
}

// A folder of its own for each staged document, so that its name can stay the user's.
QString ZnTransferRun::stagingPath(int index, const QFileInfo& input) const
{
    const QDir staging(m_temporaryDirectory.path());
    const QString folder = QStringLiteral("document-%1").arg(index + 1);
    if (!staging.mkdir(folder))
        return QString();
    const QString type = m_options.inputType(input.filePath());
    const QString name = input.suffix().toLower() == type ? input.fileName() : input.fileName() + QLatin1Char('.') + type;
    return QDir(staging.filePath(folder)).filePath(name);
}

// The module reads documents from files, and takes their type from the name.
bool ZnTransferRun::stageStandardInput(int index, QString* error)
{
    const QString path = QDir(m_temporaryDirectory.path()).filePath(QStringLiteral("stdin.") + m_options.fromFormat);
    switch (ZnStandardInputCopy::copyTo(path, [this] { return m_interruptSignal != 0; }, error)) {
    case ZnStandardInputCopy::Result::Done:
        m_inputs[index] = path;
        return true;
    case ZnStandardInputCopy::Result::Stopped:
        *error = QStringLiteral("interrupted while reading standard input");
        return false;
    case ZnStandardInputCopy::Result::Failed:
        break;
    }
    return false;
}

// Refused before anything is sent: named on a line of its own, counted as failed.
void ZnTransferRun::refuse(int index, const QString& text, int status)
{
    report(text);
    m_events.refused(m_options.inputs.at(index), status, text);
    m_refusals.append(text);
    noteFailure(index, status);
}

void ZnTransferRun::noteFailure(int index, int status)
{
    m_failedDocuments.insert(index);
    m_failureStatuses.append(status);
}

// Without --keep-going a batch with a refused document starts nothing.
void ZnTransferRun::refuseRun()
{
    const int documents = m_options.inputs.size();
    QString reason = documents == 1 ? m_refusals.join(QLatin1String("; "))
                                    : QStringLiteral("nothing was started: %1 of %2 documents cannot be converted as asked")
                                          .arg(m_failedDocuments.size())
                                          .arg(documents);
    if (!m_planned.isEmpty())
        reason += QStringLiteral(" (--keep-going converts the others)");
    if (documents > 1)
        report(reason);
    end(ZnExitStatus::ofFailures(m_failureStatuses), QStringLiteral("refused"), reason);
}

// Made only now that the run is going to write into it.
bool ZnTransferRun::makeOutputDirectory(QString* error)
{
    return m_options.outputDirectory.isEmpty() || !m_options.fetchesResults()
           || ZnOutputDirectory::make(m_options.outputDirectory, error);
}

bool ZnTransferRun::prepareServer(ZnTransferTask* task, const QString& secret, QString* error)
{
    if (!m_options.server.isEmpty()) {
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

// --jobs 1 is one task of every document, as the module's chain carries them, unless
// --keep-going needs a task per document so that one failure sinks no other; otherwise a
// task per document. A run of no document (one in cloud storage) is one task.
void ZnTransferRun::planBatches()
{
    if (m_planned.size() <= 1 || (m_options.jobs == 1 && !m_options.keepGoing)) {
        m_batches = {m_planned};
    } else {
        for (int input : qAsConst(m_planned))
            m_batches.append({input});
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
    if (m_outputs.empty())
        return true;
    for (int index : qAsConst(m_planned)) {
        ZnOutputTarget& output = m_outputs.at(index);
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
// carries the whole run, where saying so adds nothing, unless the run keeps going and so
// counts its documents.
QString ZnTransferRun::inputNames(int batch) const
{
    if (m_batches.size() <= 1 && !m_options.keepGoing)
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

// The bytes of one task's phase, from its own documents and part files.
ZnProgressReport::Figures ZnTransferRun::batchFigures(int batch, int progress) const
{
    QStringList partFiles;
    for (int input : m_batches.at(batch)) {
        if (!m_outputs.empty())
            partFiles.append(m_outputs.at(input).partFile());
    }
    return ZnProgressReport::figures(progress, m_batchWeights.at(batch) - 1, partFiles);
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
    if (!m_options.quiet)
        m_events.progress(progress, ZnProgressReport::phase(progress), batchFigures(batch, progress), inputNames(batch));
    m_batchProgress[batch] = progress;
    if (progress >= 100)
        ++m_doneTasks;
    m_progress.show(overallProgress());
    if (progress < 100)
        return;
    if (m_options.keepGoing) {
        for (int input : m_batches.at(batch))
            commitOutput(input);
    }
    onTaskEnded(slot);
}

void ZnTransferRun::onFailed(ZnServiceSlot* slot, int batch, ZnTransferTaskError error, const QString& code,
                             const QString& message)
{
    if (m_ended)
        return;
    const QString text = ZnErrorText::describe(error, code, message, transferTimeoutMs());
    const QString input = inputNames(batch);
    m_events.error(error, ZnErrorText::categoryPhrase(error, code), code, ZnErrorText::readableMessage(message), text,
                   input);
    const QString reported = input.isEmpty() ? text : input + QStringLiteral(": ") + text;
    report(reported);
    for (int document : m_batches.at(batch))
        noteFailure(document, ZnExitStatus::ofTaskError(error, code));
    if (m_failure.isEmpty() && !m_options.keepGoing) {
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
    if (m_options.keepGoing)
        return endKeptGoing();
    if (!m_failure.isEmpty())
        return end(m_failureStatuses.first(), QStringLiteral("failed"), m_failure);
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

// The results that succeeded are written already; what ends the run is what stopped it, or
// the count of the documents that failed.
void ZnTransferRun::endKeptGoing()
{
    m_progress.end();
    if (m_interruptSignal != 0) {
        say(QStringLiteral("cancelled"));
        return end(ZnInterruptWatcher::exitStatusFor(m_interruptSignal), QStringLiteral("cancelled"));
    }
    if (m_timedOut)
        return end(ZnExitStatus::timedOut, QStringLiteral("timed out"));
    if (m_failedDocuments.isEmpty())
        return endDone();
    const QString summary = QStringLiteral("%1 of %2 documents failed")
                                .arg(m_failedDocuments.size())
                                .arg(m_options.inputs.size());
    report(summary);
    end(ZnExitStatus::ofFailures(m_failureStatuses), QStringLiteral("failed"), summary);
}

// Every document was refused (and the run keeps going) or skipped: nothing goes to the service.
void ZnTransferRun::endWithoutTasks()
{
    if (!m_failedDocuments.isEmpty())
        return endKeptGoing();
    say(QStringLiteral("nothing to convert: every output exists"));
    end(ZnExitStatus::done, QStringLiteral("skipped"));
}

void ZnTransferRun::endDone()
{
    if (!m_options.fetchesResults()) {
        say(QStringLiteral("converted; the service keeps the results (storage type \"%1\")").arg(m_options.storageType));
        return end(ZnExitStatus::done, QStringLiteral("kept by the service"));
    }
    end(ZnExitStatus::done, QStringLiteral("written"));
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
    for (int index : qAsConst(m_planned))
        commitOutput(index);
    if (!m_failedDocuments.isEmpty())
        return end(ZnExitStatus::failed, QStringLiteral("failed"), QStringLiteral("not every result could be written"));
    endDone();
}

// A result that cannot be put in place is a failure of its document.
void ZnTransferRun::commitOutput(int index)
{
    if (m_outputs.empty())
        return;
    ZnOutputTarget& output = m_outputs.at(index);
    QString error;
    if (!output.commit(&error)) {
        report(error);
        m_events.error(OutputFileError, ZnErrorText::categoryPhrase(OutputFileError), QString(), QString(), error,
                       m_options.inputs.value(index));
        noteFailure(index, ZnExitStatus::failed);
        return;
    }
    m_written.append(output.displayName());
    say(QStringLiteral("result written to %1").arg(output.displayName()));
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
