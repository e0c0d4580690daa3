/*
 * Checks the control that sits between a host's observer and the transfer engine, and the staging
 * of input files it relies on. A start copies the inputs into a private directory and emits
 * signalStartTranseferTask with a task naming those copies; the tests then play the engine by
 * calling the control's slots. Calls to the observer are queued, so deliverQueuedCalls has to run
 * before a test looks at them, whereas copies are deleted at once. Only one task is in the engine
 * at a time: later starts are staged immediately but held until the task before them has ended.
 */
#include "service/ZnExclusiveFileCopy.h"
#include "service/ZnTransferserviceControl.h"
#include "support/QtPrinters.h"
#include "support/RecordingObserver.h"
#include "support/ScopedEnvironment.h"
#include "support/StagingDirectory.h"
#include "support/TableRows.h"
#include "support/TestContent.h"
#include "support/Wait.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMetaMethod>
#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>

#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <iterator>
#include <vector>

namespace {

using zntest::RecordingObserver;
using zntest::contentOf;

// Returns a value only so that a fixture member can be initialised with it, which makes the
// registration run before the members declared after it.
bool registerMetaTypes()
{
    // What the service registers for the control when it creates one.
    qRegisterMetaType<ZnTransferTaskError>("ZnTransferTaskError");
    qRegisterMetaType<ZnTransferStep>("ZnTransferStep");
    qRegisterMetaType<ZnTransferTask>("ZnTransferTask");
    return true;
}

// The control's observer calls are queued; this delivers every one made so far.
void deliverQueuedCalls()
{
    QCoreApplication::sendPostedEvents();
}

// The members are built in the order they are declared and destroyed in reverse, and several
// depend on that. The observer outlives the control that calls it, and the input and staging
// directories are there before any task is staged.
class ControlTest : public ::testing::Test
{
protected:
    QString writeInput(const QString& relativePath, const QByteArray& content)
    {
        const QString path = inputDir.filePath(relativePath);
        // The relative path may name subdirectories, which writing a file would not create.
        QDir().mkpath(QFileInfo(path).path());
        EXPECT_TRUE(zntest::writeFile(path, content));
        return path;
    }

    // A task with one entry per input; output paths are distinct and never created.
    ZnTransferTask taskWith(const QStringList& inputs) const
    {
        ZnTransferTask task;
        for (int i = 0; i < inputs.size(); ++i)
            task.files.append({inputs.at(i), inputDir.filePath(QStringLiteral("out%1").arg(i))});
        return task;
    }

    // The engine's copy of the last task started.
    ZnTransferTask startedTask() const
    {
        // An empty task stands for "nothing started", so a test should check the signal count
        // first.
        return startSignals.isEmpty() ? ZnTransferTask()
                                      : startSignals.last().at(0).value<ZnTransferTask>();
    }

    // Has to stay above startSignals: the spy keeps the signal's argument as a QVariant, which
    // needs the type registered.
    const bool typesRegistered = registerMetaTypes();
    QTemporaryDir inputDir;
    const zntest::StagingDirectory staging;
    RecordingObserver observer;
    ZnTransferserviceControl control{&observer, nullptr};
    // Connected before any test body runs, so it also records a start signalled from within
    // startTransferTask.
    QSignalSpy startSignals{&control, &ZnTransferserviceControl::signalStartTranseferTask};
    // A task of its own for the cases that stage single files.
    ZnStagedTask stagedTask{ZnTransferTask()};
};

// --- Progress --------------------------------------------------------------------------

struct Report
{
    // Decides which slot the report goes to and how first is read: as a byte count, a percentage
    // or a step. Only the two byte reports use second.
    enum Kind { Upload, Job, Download, Step } kind;
    qint64 first;
    qint64 second;
};

Report upload(qint64 done, qint64 total) { return {Report::Upload, done, total}; }
Report job(qint64 progress) { return {Report::Job, progress, 0}; }
Report download(qint64 done, qint64 total) { return {Report::Download, done, total}; }
Report step(ZnTransferStep value) { return {Report::Step, value, 0}; }

// Calls the slots directly, as the engine's signals would, so the control has handled a report
// when this returns.
void deliver(ZnTransferserviceControl& control, const Report& report)
{
    switch (report.kind) {
    case Report::Upload:
        control.onUploadByte(report.first, report.second);
        break;
    case Report::Job:
        control.onQueryTransferProgress(int(report.first));
        break;
    case Report::Download:
        control.onDownloadByte(report.first, report.second);
        break;
    case Report::Step:
        control.onTransferStep(ZnTransferStep(report.first));
        break;
    }
}

struct ProgressRow
{
    const char* name;
    std::vector<Report> reports;
    // What the observer should hear, in order. A figure equal to the one before is passed on
    // again; a lower one is dropped.
    QList<int> figures;
};

ZNTEST_PRINT_ROW_AS_ITS_NAME(ProgressRow)

constexpr qint64 TIB = qint64(1) << 40;

// The figure runs through three bands: upload 0 to 30, job 30 to 60, download 60 to 100. So upload
// 1 of 3 gives 10, job 33 gives 30 + 9.9, cut to 39, and download 1 of 4 gives 60 + 10 = 70.
// Values outside a band are held at its edge, and an upload total of zero counts as a full band. A
// complete download gives no figure, since 100 is kept for the finishing step.
const ProgressRow progressRows[] = {
    {"upload_1_of_3", {upload(1, 3)}, {10}},
    {"upload_2_of_3", {upload(2, 3)}, {20}},
    {"upload_3_of_3", {upload(3, 3)}, {30}},
    {"upload_total_zero", {upload(0, 0)}, {30}},
    {"upload_above_total", {upload(5, 3)}, {30}},
    {"upload_far_above_total", {upload(TIB, 3)}, {30}},
    {"upload_negative_count", {upload(-1, 3)}, {0}},
    {"job_0", {job(0)}, {30}},
    {"job_33", {job(33)}, {39}},
    {"job_50", {job(50)}, {45}},
    {"job_100", {job(100)}, {60}},
    {"job_negative", {job(-5)}, {30}},
    {"job_150", {job(150)}, {60}},
    {"job_int_max", {job(INT_MAX)}, {60}},
    {"download_0_of_4", {download(0, 4)}, {60}},
    {"download_1_of_4", {download(1, 4)}, {70}},
    {"download_3_of_4", {download(3, 4)}, {90}},
    {"download_4_of_4", {download(4, 4)}, {}},
    {"download_5_of_4", {download(5, 4)}, {}},
    {"download_negative_count", {download(-4, 4)}, {60}},
    {"download_one_short_of_a_huge_total", {download(TIB - 1, TIB)}, {99}},
    {"finished_step", {step(TransferFinished)}, {100}},
    {"other_steps",
     {step(UploadStarted), step(CloudUploadStarted), step(StartUploadDone), step(DataBlocksDone),
      step(EndUploadDone), step(DownloadStarted)},
     {}},
    {"whole_task",
     {upload(1, 3), upload(3, 3), job(0), job(50), job(100), download(1, 4), download(3, 4),
      download(4, 4), step(TransferFinished)},
     {10, 30, 30, 45, 60, 70, 90, 100}},
    {"upload_after_job_band_began", {job(50), upload(1, 3)}, {45}},
    {"job_after_download_band_began", {download(1, 4), job(100)}, {70}},
    {"download_count_falling", {download(3, 4), download(1, 4)}, {90}},
    {"reports_after_finish", {step(TransferFinished), job(10), download(1, 4)}, {100}},
};

using ProgressTest = zntest::TableTest<ControlTest, ProgressRow>;

TEST_P(ProgressTest, FoldsEngineReportsIntoOneFigure)
{
    // A task must be running, because a finishing step without one is not passed on.
    control.startTransferTask(taskWith({}));
    for (const Report& report : GetParam().reports)
        deliver(control, report);
    deliverQueuedCalls();

    EXPECT_EQ(observer.progressFigures(), GetParam().figures);
    // Also rules out calls other than progress.
    EXPECT_EQ(observer.calls.size(), GetParam().figures.size());
}

INSTANTIATE_TEST_SUITE_P(Reports, ProgressTest, ::testing::ValuesIn(progressRows),
                         zntest::RowName());

TEST_F(ControlTest, EveryStartBeginsProgressAfresh)
{
    control.startTransferTask(taskWith({}));
    control.onQueryTransferProgress(100);
    // Ends the first task; without it the second start would be held and its upload report counted
    // for the first. If the old 60 survived the new start, the following 10 would be dropped as a
    // step back.
    control.onTransferError(QueryError, QString(), QString());
    control.startTransferTask(taskWith({}));
    control.onUploadByte(1, 3);
    deliverQueuedCalls();

    EXPECT_EQ(observer.progressFigures(), (QList<int>{60, 10}));
}

// --- End of a task ---------------------------------------------------------------------

TEST_F(ControlTest, FinishingStepDeletesStagedCopiesThenReports100)
{
    control.startTransferTask(taskWith({writeInput("a.txt", "A"), writeInput("b.txt", "B")}));
    ASSERT_EQ(staging.stagedFiles().size(), 2);

    control.onTransferStep(TransferFinished);
    // Checked before the queue runs: the copies go within the slot itself, so by the time the host
    // hears 100 they no longer exist.
    EXPECT_TRUE(staging.entries().isEmpty());
    EXPECT_TRUE(observer.calls.isEmpty()) << "the observer is called by a queued call";

    deliverQueuedCalls();
    EXPECT_EQ(observer.progressFigures(), QList<int>{100});
}

// The engine reads from the staged copies until its task ends, so no step on the way may delete
// them.
TEST_F(ControlTest, StepsBeforeTheEndKeepStagedCopies)
{
    control.startTransferTask(taskWith({writeInput("a.txt", "A")}));
    for (ZnTransferStep value : {UploadStarted, CloudUploadStarted, StartUploadDone,
                                 DataBlocksDone, EndUploadDone, DownloadStarted})
        control.onTransferStep(value);

    EXPECT_EQ(staging.stagedFiles().size(), 1);
}

struct ErrorRow
{
    const char* name;
    ZnTransferTaskError category;
    QString code;
    QString message;
};

ZNTEST_PRINT_ROW_AS_ITS_NAME(ErrorRow)

const ErrorRow errorRows[] = {
    {"status_with_body", CommitError, QStringLiteral("500"), QStringLiteral("{\"msg\":\"busy\"}")},
    {"empty_texts", NetworkError, QString(), QString()},
    {"job_failure_texts", JobFailedError, QStringLiteral("E42"),
     QStringLiteral("Konvertierung fehlgeschlagen: \u00dcberlauf")},
};

using ErrorTest = zntest::TableTest<ControlTest, ErrorRow>;

TEST_P(ErrorTest, PassesTheTripleUnchangedAndDeletesStagedCopies)
{
    const ErrorRow& row = GetParam();
    control.startTransferTask(taskWith({writeInput("a.txt", "A")}));
    // Makes sure there is a copy to delete, as the check for an empty directory below would
    // otherwise prove nothing.
    ASSERT_EQ(staging.stagedFiles().size(), 1);

    control.onTransferError(row.category, row.code, row.message);
    EXPECT_TRUE(staging.entries().isEmpty());

    deliverQueuedCalls();
    ASSERT_EQ(observer.calls.size(), 1);
    EXPECT_EQ(observer.calls.at(0).method, QLatin1String("onTransferError"));
    // The category is recorded as an int, hence the conversion. Empty texts must arrive as well,
    // not be replaced by a message.
    EXPECT_EQ(observer.calls.at(0).arguments,
              (QVariantList{int(row.category), row.code, row.message}));
}

INSTANTIATE_TEST_SUITE_P(Errors, ErrorTest, ::testing::ValuesIn(errorRows), zntest::RowName());

TEST_F(ControlTest, CancelFinishedIsPassedOnAndDeletesStagedCopies)
{
    control.startTransferTask(taskWith({writeInput("a.txt", "A")}));

    // The engine's answer that a cancel is complete ends the task just as an error or the
    // finishing step does.
    control.onTransferCancelFinished();
    EXPECT_TRUE(staging.entries().isEmpty());

    deliverQueuedCalls();
    ASSERT_EQ(observer.calls.size(), 1);
    EXPECT_EQ(observer.calls.at(0).method, QLatin1String("onTransferCancelFinished"));
}

TEST_F(ControlTest, ALateSecondEndDeletesNothing)
{
    control.startTransferTask(taskWith({writeInput("a.txt", "A")}));
    // Read before the task ends, while the name is still that of a real copy.
    const QString staged = startedTask().files.at(0).first;
    control.onTransferStep(TransferFinished);
    // Something else may have come to hold that name meanwhile.
    ASSERT_TRUE(QDir().mkpath(QFileInfo(staged).path()));
    QFile newcomer(staged);
    ASSERT_TRUE(newcomer.open(QIODevice::WriteOnly));
    newcomer.close();

    // The first end has already used up the task's list of copies, so these two must not delete by
    // name again.
    control.onTransferError(QueryError, QString(), QString());
    control.onTransferCancelFinished();

    EXPECT_TRUE(QFile::exists(staged));
}

// --- Start and staging -----------------------------------------------------------------

struct DefaultsRow
{
    const char* name;
    // As the host gives them; the line below holds what the engine should receive.
    QString scheme, host, port;
    QString expectedScheme, expectedHost, expectedPort;
};

ZNTEST_PRINT_ROW_AS_ITS_NAME(DefaultsRow)

const QString defaultHost = QStringLiteral(ZNTRANSFER_DEFAULT_HOST);

// Null and empty count alike. A given value is kept to the letter, including spaces, capitals and
// a leading zero, and the port filled in is 443 for http as well.
const DefaultsRow defaultsRows[] = {
    {"all_null", QString(), QString(), QString(), "https", defaultHost, "443"},
    {"all_empty", "", "", "", "https", defaultHost, "443"},
    {"http_with_empty_port", "http", "", "", "http", defaultHost, "443"},
    {"only_port_given", "", "", "8443", "https", defaultHost, "8443"},
    {"given_values_kept_as_written", "HTTP ", " Example.COM", "08080", "HTTP ", " Example.COM",
     "08080"},
};

using DefaultsTest = zntest::TableTest<ControlTest, DefaultsRow>;

TEST_P(DefaultsTest, FillsOnlyEmptyAddressMembers)
{
    const DefaultsRow& row = GetParam();
    ZnTransferTask task;
    task.scheme = row.scheme;
    task.host = row.host;
    task.port = row.port;

    control.startTransferTask(task);

    // The signal is emitted within startTransferTask when the engine is free, so no event loop has
    // to run.
    ASSERT_EQ(startSignals.count(), 1) << "an empty file list starts at once";
    EXPECT_EQ(startedTask().scheme, row.expectedScheme);
    EXPECT_EQ(startedTask().host, row.expectedHost);
    EXPECT_EQ(startedTask().port, row.expectedPort);
    EXPECT_EQ(task.scheme, row.scheme) << "the host's record is not written";
}

INSTANTIATE_TEST_SUITE_P(Defaults, DefaultsTest, ::testing::ValuesIn(defaultsRows),
                         zntest::RowName());

TEST_F(ControlTest, EveryStartHandsTheEngineACopyOfItsOwn)
{
    ZnTransferTask first = taskWith({writeInput("a.txt", "A")});
    first.scheme = QStringLiteral("http");
    first.dcMode = 1;
    control.startTransferTask(first);
    // Frees the engine; otherwise the second start would only be held.
    control.onTransferCancelFinished();
    control.startTransferTask(taskWith({}));

    ASSERT_EQ(startSignals.count(), 2);
    // Taken from the spy after the second start: if the control handed out one shared record, it
    // would now show the second task's values.
    const auto firstCopy = startSignals.at(0).at(0).value<ZnTransferTask>();
    EXPECT_EQ(firstCopy.scheme, QLatin1String("http")) << "a later start leaves it alone";
    EXPECT_EQ(firstCopy.dcMode, 1);
    EXPECT_EQ(firstCopy.files.size(), 1);
    EXPECT_EQ(startedTask().scheme, QLatin1String("https"));
    EXPECT_EQ(startedTask().dcMode, 0);
    EXPECT_TRUE(startedTask().files.isEmpty());
}

TEST_F(ControlTest, StagesEveryInputUnderItsGeneratedName)
{
    const QStringList inputs = {
        writeInput("docs/report.docx", "report"), writeInput("README", "readme"),
        writeInput("a/same.txt", "first"),        writeInput("b/same.txt", "second"),
        writeInput("archive.tar.gz", "archive"),
    };
    // Matches inputs by position. README has no suffix, yet its copy's name still ends in a dot,
    // as in 1700000000_1. for input 1.
    const QStringList suffixes = {"docx", "", "txt", "txt", "gz"};
    const ZnTransferTask host = taskWith(inputs);

    // A copy's name contains the second in which it was made. The clock may tick during staging,
    // so the time is taken on both sides and any second in between is accepted.
    const quint32 before = quint32(QDateTime::currentSecsSinceEpoch());
    control.startTransferTask(host);
    const quint32 after = quint32(QDateTime::currentSecsSinceEpoch());

    ASSERT_EQ(startSignals.count(), 1);
    const ZnTransferTask started = startedTask();
    const ZnTransferTask* staged = &started;
    // Fatal, because the checks below index the list by input.
    ASSERT_EQ(staged->files.size(), inputs.size());
    // Every copy of the task lies in one directory of its own in the temporary directory.
    const QString stagingDirectory = QFileInfo(staged->files.at(0).first).path();
    EXPECT_EQ(QFileInfo(stagingDirectory).path(), QDir::tempPath());
    EXPECT_EQ(staging.entries().size(), 1);
    for (int i = 0; i < inputs.size(); ++i) {
        QStringList possibleNames;
        for (quint32 seconds = before; seconds <= after; ++seconds)
            possibleNames.append(QStringLiteral("%1/%2_%3.%4")
                                     .arg(stagingDirectory)
                                     .arg(seconds)
                                     .arg(i)
                                     .arg(suffixes.at(i)));
        const QString copy = staged->files.at(i).first;
        // The index in the name keeps the two inputs called same.txt apart, although second and
        // suffix may be equal.
        EXPECT_TRUE(possibleNames.contains(copy)) << copy.toStdString();
        EXPECT_EQ(contentOf(copy), contentOf(inputs.at(i)));
        EXPECT_EQ(staged->files.at(i).second, host.files.at(i).second);
        EXPECT_EQ(host.files.at(i).first, inputs.at(i)) << "the host's record is not written";
    }
    EXPECT_TRUE(staged->files.at(1).first.endsWith(QLatin1String("_1.")));
    EXPECT_EQ(staging.stagedFiles().size(), inputs.size());
}

TEST_F(ControlTest, StagedCopiesAreReadableByTheOwnerOnly)
{
    const QString input = writeInput("a.txt", "A");
    // The input is readable by everyone, so the copy's 0600 cannot have been taken over from it.
    ASSERT_EQ(::chmod(QFile::encodeName(input).constData(), 0644), 0);

    const QString copy = stagedTask.stageInputFile(0, input);

    ASSERT_FALSE(copy.isEmpty());
    struct stat status = {};
    // lstat does not follow links, so a link in place of the copy would fail the check for a
    // regular file.
    ASSERT_EQ(::lstat(QFile::encodeName(copy).constData(), &status), 0);
    EXPECT_TRUE(S_ISREG(status.st_mode));
    EXPECT_EQ(status.st_mode & 0777, 0600u);
    // Nobody else may even learn the copies' names.
    ASSERT_EQ(::lstat(QFile::encodeName(QFileInfo(copy).path()).constData(), &status), 0);
    EXPECT_TRUE(S_ISDIR(status.st_mode));
    EXPECT_EQ(status.st_mode & 0777, 0700u);
    EXPECT_EQ(status.st_uid, ::getuid());
}

// What already sits at a name: a plain file, a link to a file that must not be overwritten, or a
// link to nothing, through which a careless open would create its target.
enum class Occupant { File, LinkToFile, DanglingLink };

struct OccupiedRow
{
    const char* name;
    Occupant occupant;
};

ZNTEST_PRINT_ROW_AS_ITS_NAME(OccupiedRow)

class OccupiedNameTest : public ControlTest, public ::testing::WithParamInterface<OccupiedRow>
{
protected:
    // Puts the occupant at every name of the shared temporary directory that a copy of
    // input 0 with suffix "txt" would get within the next seconds if it were staged there,
    // as another local user could.
    void occupyNames()
    {
        const quint32 now = quint32(QDateTime::currentSecsSinceEpoch());
        // Covers seven names, from one second before to five after, so a tick of the clock between
        // here and the staging does not lead past them.
        for (quint32 seconds = now - 1; seconds <= now + 5; ++seconds) {
            const QString name = QStringLiteral("%1/%2_0.txt").arg(QDir::tempPath()).arg(seconds);
            occupiedNames.append(name);
            switch (GetParam().occupant) {
            case Occupant::File:
                // The fatal checks are possible here because the method returns void; on failure
                // they leave only this method.
                ASSERT_TRUE(zntest::writeFile(name, "occupant"));
                break;
            case Occupant::LinkToFile:
                ASSERT_TRUE(QFile::link(victim, name));
                break;
            case Occupant::DanglingLink:
                ASSERT_TRUE(QFile::link(absent, name));
                break;
            }
        }
    }

    const QString victim = writeInput("victim", "victim");
    // Only the name is kept and the file is not created, which makes links to it dangle.
    const QString absent = inputDir.filePath("absent");
    QStringList occupiedNames;
};

const OccupiedRow occupiedRows[] = {
    {"existing_file", Occupant::File},
    {"link_to_a_file", Occupant::LinkToFile},
    {"dangling_link", Occupant::DanglingLink},
};

TEST_P(OccupiedNameTest, CopyIsMadeAndTheOccupantLeftAlone)
{
    const QString input = writeInput("a.txt", "new content");
    occupyNames();

    const QString copy = stagedTask.stageInputFile(0, input);

    ASSERT_FALSE(copy.isEmpty());
    EXPECT_EQ(contentOf(copy), QByteArray("new content"));
    // The copy goes into the task's own directory, so none of the names occupied beforehand can be
    // its name.
    EXPECT_FALSE(occupiedNames.contains(copy));
    for (const QString& name : occupiedNames) {
        const QFileInfo info(name);
        switch (GetParam().occupant) {
        case Occupant::File:
            EXPECT_EQ(contentOf(name), QByteArray("occupant"));
            break;
        case Occupant::LinkToFile:
            EXPECT_EQ(info.symLinkTarget(), victim);
            break;
        case Occupant::DanglingLink:
            EXPECT_TRUE(info.isSymLink());
            break;
        }
    }
    // Writing through a link would leave the link itself intact and change its target, so the
    // target is checked on its own.
    EXPECT_EQ(contentOf(victim), QByteArray("victim"));
    EXPECT_FALSE(QFile::exists(absent));
    // The occupants and the task's own directory.
    EXPECT_EQ(staging.entries().size(), occupiedNames.size() + 1);
    stagedTask.removeStagedFiles();
    EXPECT_EQ(staging.entries().size(), occupiedNames.size());
}

INSTANTIATE_TEST_SUITE_P(Occupants, OccupiedNameTest, ::testing::ValuesIn(occupiedRows),
                         zntest::RowName());

TEST_F(ControlTest, InputsThatCannotBeReadLeaveNothingBehind)
{
    // Has a file's suffix but is a directory, so it exists and still cannot be read as an input.
    QDir(inputDir.path()).mkdir("folder.txt");

    EXPECT_TRUE(stagedTask.stageInputFile(0, inputDir.filePath("missing.txt")).isEmpty());
    EXPECT_TRUE(stagedTask.stageInputFile(1, inputDir.filePath("folder.txt")).isEmpty());

    // Only files are ruled out at this point. The task's directory may still be there, which is
    // why removeStagedFiles comes before the check for no entries.
    EXPECT_TRUE(staging.stagedFiles().isEmpty());
    stagedTask.removeStagedFiles();
    EXPECT_TRUE(staging.entries().isEmpty());
}

TEST_F(ControlTest, SecondOfThreeInputsMissingFailsTheStart)
{
    const QString first = writeInput("a.txt", "A");
    const QString missing = inputDir.filePath("missing.txt");
    const QString third = writeInput("c.txt", "C");
    const ZnTransferTask host = taskWith({first, missing, third});

    control.startTransferTask(host);

    // A start is all or nothing: one input that cannot be staged keeps the whole task from the
    // engine, and the copies made before it are removed.
    EXPECT_EQ(startSignals.count(), 0);
    EXPECT_TRUE(staging.entries().isEmpty()) << "the first copy is deleted again";
    EXPECT_EQ(contentOf(first), QByteArray("A"));
    EXPECT_EQ(contentOf(third), QByteArray("C"));
    EXPECT_EQ(host.files.at(0).first, first);
    deliverQueuedCalls();
    ASSERT_EQ(observer.calls.size(), 1);
    EXPECT_EQ(observer.calls.at(0).method, QLatin1String("onTransferError"));
    // The category as an int, with both texts empty. The held-refusal rows below name the same
    // failure StartUploadError.
    EXPECT_EQ(observer.calls.at(0).arguments, (QVariantList{0, QString(), QString()}));
}

// --- Copies made in one pass, their digests handed to the engine -----------------------

// Stands in for the engine: what its digest slot was given, in order with the starts.
class DigestReceiver : public QObject
{
    Q_OBJECT

public:
    explicit DigestReceiver(ZnTransferserviceControl& control)
    {
        // Registered before any start, or the digests of that start would have nowhere to go.
        control.setDigestReceiver(this);
        // Passing this as the context ends the connection when the receiver is destroyed, which
        // happens before the control goes.
        connect(&control, &ZnTransferserviceControl::signalStartTranseferTask, this,
                [this] { events.append(QStringLiteral("start")); });
    }

    QStringList events;
    // One list per start, holding one digest per input in the order of the task's files.
    QList<QStringList> digests;

public slots:
    // The control cannot know this class, so it can reach the slot only by name through Qt's
    // meta-object. Name and parameter type are therefore part of the agreement, and Q_OBJECT is
    // needed.
    void onStagedDigests(QStringList md5s)
    {
        events.append(QStringLiteral("digests"));
        digests.append(md5s);
    }
};

// The digest by a tool of its own, as a check on ours.
QString md5sumOf(const QString& path)
{
    QProcess md5sum;
    md5sum.start(QStringLiteral("md5sum"), {path});
    // Returns a text that no digest can equal, so a missing or failing tool makes the comparison
    // fail instead of passing unnoticed. The output starts with 32 hex digits, followed by the
    // file name.
    if (!md5sum.waitForFinished(30000) || md5sum.exitCode() != 0)
        return QStringLiteral("md5sum failed");
    return QString::fromLatin1(md5sum.readAllStandardOutput().left(32));
}

// Bytes that differ from block to block, so a block copied twice or left out shows.
QByteArray patternedContent(qint64 size)
{
    // Left uninitialised because the loop writes every byte. The size must fit an int; the largest
    // used here is about 12 MiB.
    QByteArray content(int(size), Qt::Uninitialized);
    // Must not be zero, as shifts and exclusive ors would then yield zero for good. The fixed
    // start makes the content the same on every run.
    quint32 state = 2463534242u;
    for (char& byte : content) {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        byte = char(state);
    }
    return content;
}

struct CopyWayRow
{
    const char* name;
    // The first way of copying to try; null: the file system's best.
    const char* firstWay;
    qint64 size;
    // Taken demands a digest. TakenIfRead also allows an empty one, since a file system may copy
    // without the bytes passing through the process; a digest that is given must still be right.
    enum Digest { Taken, TakenIfRead } digest;
};

ZNTEST_PRINT_ROW_AS_ITS_NAME(CopyWayRow)

using CopyWayTest = zntest::TableTest<ControlTest, CopyWayRow>;

TEST_P(CopyWayTest, CopiesExactlyAndHandsTheEngineTheDigestTakenOnTheWay)
{
    const CopyWayRow& row = GetParam();
    // Lives until the end of the test, so the variable is in force while startTransferTask makes
    // the copies.
    const zntest::ScopedEnvironment way(ZnExclusiveFileCopy::FIRST_WAY_VARIABLE,
                                        row.firstWay ? QByteArray(row.firstWay) : QByteArray());
    // The second size follows from the first: 0 gives 1 byte, and 12582929 gives 4194310, which is
    // one block and 6 bytes. Where the contents differ, digests handed over in the wrong order
    // show up.
    const QList<QByteArray> contents{patternedContent(row.size), patternedContent(row.size / 3 + 1)};
    const QStringList inputs{writeInput("first.bin", contents.at(0)),
                             writeInput("second.odt", contents.at(1))};
    DigestReceiver engine(control);

    control.startTransferTask(taskWith(inputs));

    ASSERT_EQ(startSignals.count(), 1);
    // The engine needs the digests when it begins the upload, so they have to reach it before the
    // start does.
    EXPECT_EQ(engine.events, (QStringList{"digests", "start"})) << "the digests come first";
    ASSERT_EQ(engine.digests.size(), 1);
    ASSERT_EQ(engine.digests.first().size(), 2);
    const ZnTransferTask started = startedTask();
    for (int i = 0; i < 2; ++i) {
        const QString copy = started.files.at(i).first;
        // Compared inside EXPECT_TRUE so that a failure does not print megabytes of content, as
        // EXPECT_EQ would.
        EXPECT_TRUE(contentOf(copy) == contents.at(i)) << "copy " << i << " is exact";
        const QString digest = engine.digests.first().at(i);
        // Taken from the copy, which the line above has compared with the input, so it serves as
        // the digest of both.
        const QString expected = md5sumOf(copy);
        switch (row.digest) {
        case CopyWayRow::Taken:
            EXPECT_EQ(digest, expected) << i;
            break;
        case CopyWayRow::TakenIfRead:
            EXPECT_TRUE(digest.isEmpty() || digest == expected) << i << ": " << digest.toStdString();
            break;
        }
    }
    control.onTransferStep(TransferFinished);
    EXPECT_TRUE(staging.entries().isEmpty());
}

// The copy reads and writes blocks of 4 MiB: the rows around a block's edge catch a digest
// or a copy that loses or repeats the bytes where one block ends and the next begins.
constexpr qint64 copyBlock = 4 * 1024 * 1024;
// Three full blocks and a fourth of only 17 bytes, 12582929 in all.
constexpr qint64 severalBlocks = 3 * copyBlock + 17;

// Around one block the sizes are 4194303, 4194304 and 4194305 bytes. The rows that start with
// "read" must yield a digest; the two that leave the choice open may do without one.
const CopyWayRow copyWayRows[] = {
    {"ReadAndWrittenEmpty", "read", 0, CopyWayRow::Taken},
    {"ReadAndWrittenOneByte", "read", 1, CopyWayRow::Taken},
    {"ReadAndWrittenABlockLessOne", "read", copyBlock - 1, CopyWayRow::Taken},
    {"ReadAndWrittenABlock", "read", copyBlock, CopyWayRow::Taken},
    {"ReadAndWrittenABlockAndOne", "read", copyBlock + 1, CopyWayRow::Taken},
    {"ReadAndWrittenSeveralBlocks", "read", severalBlocks, CopyWayRow::Taken},
    {"FileSystemsBestEmpty", nullptr, 0, CopyWayRow::TakenIfRead},
    {"FileSystemsBestSeveralBlocks", nullptr, severalBlocks, CopyWayRow::TakenIfRead},
};

INSTANTIATE_TEST_SUITE_P(Ways, CopyWayTest, ::testing::ValuesIn(copyWayRows), zntest::RowName());

struct InputSizeRow
{
    const char* name;
    QList<qint64> sizes;
    // True when one of the sizes is enough to turn the whole task down.
    bool refused;
};

ZNTEST_PRINT_ROW_AS_ITS_NAME(InputSizeRow)

using InputSizeTest = zntest::TableTest<ControlTest, InputSizeRow>;

// Sparse files: their size is what counts, and no byte of them is read.
TEST_P(InputSizeTest, ADocumentOf2GiBOrMoreIsAProblemBeforeStaging)
{
    QStringList inputs;
    for (int i = 0; i < GetParam().sizes.size(); ++i) {
        inputs.append(writeInput(QStringLiteral("input%1.bin").arg(i), QByteArray()));
        QFile sparse(inputs.last());
        ASSERT_TRUE(sparse.open(QIODevice::ReadWrite));
        // Extends the file without writing data, so even the row beyond 4 GiB needs next to no
        // disk space or time.
        ASSERT_TRUE(sparse.resize(GetParam().sizes.at(i)));
    }
    const ZnStagedTask task(taskWith(inputs));

    // An empty text means no objection. The question is asked before anything is staged, so a
    // refusal leaves nothing to clean up.
    const QString problem = task.problemWithInputs();

    EXPECT_EQ(!problem.isEmpty(), GetParam().refused) << problem.toStdString();
    EXPECT_TRUE(staging.entries().isEmpty());
}

// The cast comes first because 1 shifted by 31 does not fit an int.
constexpr qint64 twoGiB = qint64(1) << 31;

// 2147483647 bytes is the largest size accepted and one more is refused. The third row would
// shrink to 1 if the size passed through 32 bits and would then be accepted. The last shows that
// inputs after the first are looked at too.
const InputSizeRow inputSizeRows[] = {
    {"JustBelow2GiB", {twoGiB - 1}, false},
    {"Exactly2GiB", {twoGiB}, true},
    {"Beyond4GiB", {(qint64(1) << 32) + 1}, true},
    {"SecondOfTwoTooLarge", {10, twoGiB}, true},
};

INSTANTIATE_TEST_SUITE_P(Sizes, InputSizeTest, ::testing::ValuesIn(inputSizeRows), zntest::RowName());

// --- One task in the engine at a time --------------------------------------------------

// How the engine ends the task it runs, as its signals reach the control.
enum class EngineEnd { Finished, Failed, Cancelled };

// Calls the one slot by which each kind of end reaches the control. A finished task has no end
// slot of its own; its last step is the end.
void endTask(ZnTransferserviceControl& control, EngineEnd end)
{
    switch (end) {
    case EngineEnd::Finished:
        control.onTransferStep(TransferFinished);
        break;
    case EngineEnd::Failed:
        control.onTransferError(QueryError, QStringLiteral("500"), QString());
        break;
    case EngineEnd::Cancelled:
        control.onTransferCancelFinished();
        break;
    }
}

struct HeldStartRow
{
    const char* name;
    EngineEnd firstEnds;
    bool stopBeforeSecondStart;
    // A finished task is announced to the observer by the progress figure 100, so its row names
    // onTransferProgress.
    QString firstEndMethod;
};

ZNTEST_PRINT_ROW_AS_ITS_NAME(HeldStartRow)

using HeldStartTest = zntest::TableTest<ControlTest, HeldStartRow>;

TEST_P(HeldStartTest, StartsOnlyWhenTheTaskBeforeHasEnded)
{
    const HeldStartRow& row = GetParam();
    QSignalSpy stops(&control, &ZnTransferserviceControl::signalCancelTransferTask);
    control.startTransferTask(taskWith({writeInput("a.txt", "first")}));
    if (row.stopBeforeSecondStart)
        control.cancelTransferTask();
    control.startTransferTask(taskWith({writeInput("b.txt", "second")}));

    EXPECT_EQ(startSignals.count(), 1) << "the second start waits";
    // Staging is not put off with the start, so the host may change or delete its input as soon as
    // startTransferTask returns.
    EXPECT_EQ(staging.stagedFiles().size(), 2) << "its input is staged at once";
    endTask(control, row.firstEnds);

    // No event is processed in between: the end of the first task starts the second one within the
    // same slot call.
    ASSERT_EQ(startSignals.count(), 2);
    EXPECT_EQ(contentOf(startedTask().files.at(0).first), QByteArray("second"));
    // The stop was given before the second start, so it applies to the running task and must not
    // be sent again for the second.
    EXPECT_EQ(stops.count(), row.stopBeforeSecondStart ? 1 : 0) << "the stop is the first task's alone";
    endTask(control, EngineEnd::Finished);
    deliverQueuedCalls();
    ASSERT_EQ(observer.endCalls().size(), 2);
    EXPECT_EQ(observer.endCalls().at(0).method, row.firstEndMethod);
    EXPECT_EQ(observer.endCalls().at(1).method, QLatin1String("onTransferProgress"));
    EXPECT_TRUE(staging.entries().isEmpty());
}

const HeldStartRow heldStartRows[] = {
    {"after_the_finishing_step", EngineEnd::Finished, false, QStringLiteral("onTransferProgress")},
    {"after_an_error", EngineEnd::Failed, false, QStringLiteral("onTransferError")},
    {"after_the_cancel_before_it", EngineEnd::Cancelled, true, QStringLiteral("onTransferCancelFinished")},
};

INSTANTIATE_TEST_SUITE_P(Ends, HeldStartTest, ::testing::ValuesIn(heldStartRows), zntest::RowName());

TEST_F(ControlTest, HeldStartsRunInTheOrderTheyCame)
{
    // Each name doubles as the file's content, so the content of a staged copy tells which start
    // it belongs to.
    for (const char* name : {"a.txt", "b.txt", "c.txt"})
        control.startTransferTask(taskWith({writeInput(name, name)}));

    QByteArrayList started;
    for (int end = 0; end < 3; ++end) {
        ASSERT_EQ(startSignals.count(), end + 1);
        // Read before the task ends, because its copy is deleted then.
        started.append(contentOf(startedTask().files.at(0).first));
        endTask(control, EngineEnd::Finished);
    }

    EXPECT_EQ(started, (QByteArrayList{"a.txt", "b.txt", "c.txt"}));
    deliverQueuedCalls();
    // Each task reports its own 100, even though the one before had already reached that figure.
    EXPECT_EQ(observer.progressFigures(), (QList<int>{100, 100, 100}));
}

TEST_F(ControlTest, CancelStopsTheRunningTaskOnceAndEndsTheHeldStartsInTheirTurn)
{
    QSignalSpy stops(&control, &ZnTransferserviceControl::signalCancelTransferTask);
    for (const char* name : {"a.txt", "b.txt", "c.txt"})
        control.startTransferTask(taskWith({writeInput(name, name)}));

    control.cancelTransferTask();
    // A repeated cancel must not send a second stop, which the engine would have to answer as
    // well.
    control.cancelTransferTask();
    deliverQueuedCalls();
    EXPECT_EQ(stops.count(), 1);
    // Held starts are already doomed here, but their ends wait, so the observer hears the ends in
    // the order of the starts.
    EXPECT_TRUE(observer.calls.isEmpty()) << "nothing ends before the running task";

    endTask(control, EngineEnd::Cancelled);
    deliverQueuedCalls();
    EXPECT_EQ(startSignals.count(), 1) << "the held starts never reach the engine";
    // One for the running task, reported by the engine, and one for each of the two held starts,
    // which the control answers itself.
    EXPECT_EQ(observer.endCalls().size(), 3);
    for (const zntest::ObserverCall& call : observer.endCalls())
        EXPECT_EQ(call.method, QLatin1String("onTransferCancelFinished"));
    EXPECT_TRUE(staging.entries().isEmpty());
}

TEST_F(ControlTest, CancelWithNothingRunningIsAnsweredAtOnce)
{
    QSignalSpy stops(&control, &ZnTransferserviceControl::signalCancelTransferTask);

    control.cancelTransferTask();
    deliverQueuedCalls();

    // The control answers by itself, so a host waiting for the end of its cancel is not left
    // waiting.
    EXPECT_EQ(stops.count(), 0) << "the engine has nothing to stop";
    ASSERT_EQ(observer.calls.size(), 1);
    EXPECT_EQ(observer.calls.at(0).method, QLatin1String("onTransferCancelFinished"));
}

// The counterpart of the test above: a host's cancel is answered even when idle, but an end coming
// from the engine's side is dropped when no task is there for it.
TEST_F(ControlTest, AnEndWithNoTaskInTheEngineIsNotPassedOn)
{
    for (EngineEnd end : {EngineEnd::Finished, EngineEnd::Failed, EngineEnd::Cancelled})
        endTask(control, end);
    deliverQueuedCalls();

    EXPECT_TRUE(observer.calls.isEmpty());
}

struct HeldRefusalRow
{
    const char* name;
    // Chooses between two reasons for a refusal: an output path that is a directory, or an input
    // that does not exist.
    bool outputIsADirectory;
    ZnTransferTaskError expected;
};

ZNTEST_PRINT_ROW_AS_ITS_NAME(HeldRefusalRow)

using HeldRefusalTest = zntest::TableTest<ControlTest, HeldRefusalRow>;

TEST_P(HeldRefusalTest, IsReportedInItsTurn)
{
    control.startTransferTask(taskWith({writeInput("a.txt", "A")}));
    ZnTransferTask refused = taskWith({inputDir.filePath("missing.txt")});
    if (GetParam().outputIsADirectory) {
        // This task's input is fine, so the output is the only thing that can be objected to.
        refused = taskWith({writeInput("b.txt", "B")});
        refused.storageType = QStringLiteral("ic");
        // Creates a directory at the very path where the output file should go.
        ASSERT_TRUE(QDir().mkdir(refused.files.at(0).second));
    }

    control.startTransferTask(refused);
    deliverQueuedCalls();
    // The observer gets no task identifier with an error, so the order of its calls is the only
    // thing that tells whose error it is.
    EXPECT_TRUE(observer.calls.isEmpty()) << "its error would read as the running task's";

    endTask(control, EngineEnd::Finished);
    deliverQueuedCalls();
    ASSERT_EQ(observer.calls.size(), 2);
    EXPECT_EQ(observer.calls.at(0).method, QLatin1String("onTransferProgress"));
    // Follows directly on the running task's end. The refused task never reaches the engine, which
    // is why the start count stays at 1.
    EXPECT_EQ(observer.calls.at(1).method, QLatin1String("onTransferError"));
    EXPECT_EQ(observer.calls.at(1).arguments.at(0).toInt(), int(GetParam().expected));
    EXPECT_EQ(startSignals.count(), 1);
    EXPECT_TRUE(staging.entries().isEmpty());
}

const HeldRefusalRow heldRefusalRows[] = {
    {"input_missing", false, StartUploadError},
    {"output_is_a_directory", true, OutputFileError},
};

INSTANTIATE_TEST_SUITE_P(Refusals, HeldRefusalTest, ::testing::ValuesIn(heldRefusalRows),
                         zntest::RowName());

// The engine may meet a stop only after its task has ended by itself; what it answers
// then must not end the next task.
// The host's stop crossed the task's end on its way to the engine, which answers it with
// the end of a cancel after the task's own end: that answer is not the next task's end.
TEST_F(ControlTest, TheNextTaskStartsOnlyOnceTheEngineHasAnsweredALateStop)
{
    // The first task is running when the stop goes out; the second start comes after the stop and
    // is held.
    control.startTransferTask(taskWith({writeInput("a.txt", "A")}));
    control.cancelTransferTask();
    control.startTransferTask(taskWith({writeInput("b.txt", "B")}));

    endTask(control, EngineEnd::Failed);
    deliverQueuedCalls();
    // The error has ended the first task, but a stop was sent and not yet answered. Starting now
    // would let that answer end the second task.
    EXPECT_EQ(startSignals.count(), 1) << "the stop's answer is still on its way";
    endTask(control, EngineEnd::Cancelled);
    // Waits up to two seconds with events running, so the start may also come by way of a queued
    // call.
    ASSERT_TRUE(zntest::waitFor([&] { return startSignals.count() == 2; }, 2000));
    EXPECT_EQ(contentOf(startedTask().files.at(0).first), QByteArray("B"));
    endTask(control, EngineEnd::Finished);
    deliverQueuedCalls();

    QStringList ends;
    for (const zntest::ObserverCall& call : observer.endCalls())
        ends.append(call.method);
    // Two ends for two tasks: the late answer to the stop is used up by the control and not shown
    // to the observer.
    EXPECT_EQ(ends, (QStringList{"onTransferError", "onTransferProgress"}));
    EXPECT_TRUE(staging.entries().isEmpty());
}

TEST_F(ControlTest, DeletingTheControlRemovesTheCopiesOfHeldStarts)
{
    {
        // A control of its own inside a block, so that its destructor runs before the checks below
        // while the fixture's directories are still there.
        ZnTransferserviceControl doomed(&observer, nullptr);
        doomed.startTransferTask(taskWith({writeInput("a.txt", "A")}));
        doomed.startTransferTask(taskWith({writeInput("b.txt", "B")}));
        // One copy belongs to the task in the engine and one to the held start; the destructor has
        // to remove both.
        ASSERT_EQ(staging.stagedFiles().size(), 2);
    }

    EXPECT_TRUE(staging.entries().isEmpty());
    deliverQueuedCalls();
    // Destroying the control reports no end for either task, so a host must not wait for one.
    EXPECT_TRUE(observer.calls.isEmpty());
}

TEST_F(ControlTest, ADeletedObserverIsNeverCalled)
{
    auto* doomed = new RecordingObserver;
    control.setObserver(doomed);
    control.startTransferTask(taskWith({writeInput("a.txt", "A")}));
    control.onUploadByte(1, 3);
    // A progress call is still queued for this observer. Qt discards events posted to an object
    // when that object is destroyed.
    delete doomed;

    // The control still has its task and must notice by itself that the observer has gone; nobody
    // calls setObserver here.
    control.onQueryTransferProgress(50);
    control.onTransferError(QueryError, QString(), QString());
    deliverQueuedCalls();

    EXPECT_TRUE(staging.entries().isEmpty()) << "the task still ends";
}

// --- Without an observer ---------------------------------------------------------------

TEST_F(ControlTest, NullObserverStillDeletesStagedCopies)
{
    ZnTransferserviceControl quiet(nullptr, nullptr);
    QSignalSpy quietStarts(&quiet, &ZnTransferserviceControl::signalStartTranseferTask);

    quiet.startTransferTask(taskWith({writeInput("a.txt", "A"), inputDir.filePath("missing")}));
    // The second input is missing, so the start is refused and the copy of the first one removed,
    // although there is nobody to tell.
    EXPECT_EQ(quietStarts.count(), 0);
    EXPECT_TRUE(staging.entries().isEmpty());

    // The refused start must not leave the control thinking it is busy, or this one would be held.
    quiet.startTransferTask(taskWith({writeInput("b.txt", "B")}));
    EXPECT_EQ(quietStarts.count(), 1);
    quiet.onUploadByte(1, 1);
    quiet.onTransferStep(TransferFinished);
    EXPECT_TRUE(staging.entries().isEmpty());
}

TEST_F(ControlTest, ObserverClearedMidTaskHearsNothingMore)
{
    control.startTransferTask(taskWith({writeInput("a.txt", "A")}));
    control.onQueryTransferProgress(50);

    control.setObserver(nullptr);
    // Would give 70 if it were still passed on, which the single figure expected below rules out.
    control.onDownloadByte(1, 4);
    control.onTransferStep(TransferFinished);

    EXPECT_TRUE(staging.entries().isEmpty());
    deliverQueuedCalls();
    // Job 50 gives 30 + 15 = 45. That call was queued before the observer was cleared, so it is
    // still delivered.
    EXPECT_EQ(observer.progressFigures(), QList<int>{45}) << "only the call made before";
    EXPECT_EQ(observer.calls.size(), 1);
}

// --- The layout the host relies on -----------------------------------------------------

TEST(ControlMetaObject, SignalsAndSlotsInTheHostsOrder)
{
    struct ExpectedMethod
    {
        QMetaMethod::MethodType type;
        const char* signature;
        // An empty string stands for a parameter without a name, so a list holding one empty
        // string and an empty list mean different things.
        QList<QByteArray> parameterNames;
    };
    // The order matters as much as the signatures, since a host may address methods by index. moc
    // puts signals first and the slots after them, each in the order of declaration.
    const ExpectedMethod expected[] = {
        {QMetaMethod::Signal, "signalStartTranseferTask(ZnTransferTask)", {""}},
        {QMetaMethod::Signal, "signalCancelTransferTask()", {}},
        {QMetaMethod::Slot, "onTransferError(ZnTransferTaskError,QString,QString)",
         {"errortype", "errorcode", "errormsg"}},
        {QMetaMethod::Slot, "onTransferCancelFinished()", {}},
        {QMetaMethod::Slot, "onQueryTransferProgress(int)", {"progress"}},
        {QMetaMethod::Slot, "onTransferStep(ZnTransferStep)", {""}},
        {QMetaMethod::Slot, "onUploadByte(qlonglong,qlonglong)", {"uploadByte", "totalByte"}},
        {QMetaMethod::Slot, "onDownloadByte(qlonglong,qlonglong)", {"downloadByte", "totalByte"}},
    };
    const QMetaObject& meta = ZnTransferserviceControl::staticMetaObject;

    EXPECT_STREQ(meta.className(), "ZnTransferserviceControl");
    // Counts only the methods this class adds, leaving out those of QObject. Turning a plain
    // function such as startTransferTask into a slot would already fail here.
    ASSERT_EQ(meta.methodCount() - meta.methodOffset(), int(std::size(expected)));
    for (int i = 0; i < int(std::size(expected)); ++i) {
        // Indexes run on from the base class, so the class's own methods begin at methodOffset.
        const QMetaMethod method = meta.method(meta.methodOffset() + i);
        EXPECT_EQ(method.methodType(), expected[i].type) << i;
        EXPECT_EQ(method.access(), QMetaMethod::Public) << i;
        EXPECT_EQ(method.methodSignature(), QByteArray(expected[i].signature)) << i;
        EXPECT_EQ(method.parameterNames(), expected[i].parameterNames) << i;
    }
}

} // namespace

#include "tst_control.moc"
