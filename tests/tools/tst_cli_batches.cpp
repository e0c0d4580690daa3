// zntransfer with batches of documents, and how runs end: the built program and the real
// module it loads, against a zn-convd of its own or one started by the test on loopback. Every
// problem of a batch is named, --keep-going converts what it can, --skip-existing leaves
// existing results alone, and the exit status tells the kind of failure.

#include "support/CliRun.h"
#include "support/Programs.h"
#include "support/TableRows.h"
#include "support/TestServer.h"
#include "support/Wait.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

#if !defined(Q_OS_WIN)
#  include <sys/stat.h>
#  include <unistd.h>
#endif

namespace {

// Upper limit for one whole zntransfer run, handed to finishRun. Two minutes leaves ample room for
// the slowest fault used below, a reply held back for 30 seconds; the tests check run.finished or
// the exit code afterwards.
constexpr int runTimeoutMs = 120000;
// Used both for the service to announce its address and for it to end after terminate.
constexpr int waitTimeoutMs = 20000;
// Given to zn-convd through its environment and also the starting value of m_secret, so a run is
// accepted unless a test changes m_secret first.
const QString serviceSecret = QStringLiteral("batch-test-secret-7");
const QString serviceAccessKey = QStringLiteral("batch-key");

using zntest::CliRun;
using zntest::describe;
using zntest::jsonLines;
using zntest::programPath;

// Empty lines are dropped, so the newline at the end of the text adds no empty last element:
// "a\n\nb\n" gives "a" and "b". The tests compare whole lines with the result.
QStringList linesOf(const QByteArray& text)
{
    return QString::fromUtf8(text).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

// Keeps the order in which the events were written, which the tests rely on when they look at the
// first and second refusal. An object without an "event" member reads as an empty name and so
// matches none of the names asked for.
QList<QJsonObject> eventsNamed(const QList<QJsonObject>& events, const char* name)
{
    QList<QJsonObject> found;
    for (const QJsonObject& event : events) {
        if (event.value(QStringLiteral("event")).toString() == QLatin1String(name))
            found.append(event);
    }
    return found;
}

// Modes are set with chmod, which root passes by.
bool modesStopThisUser()
{
#if defined(Q_OS_WIN)
    return false;
#else
    // The effective user counts here, as it is the one the system checks file modes against.
    return ::geteuid() != 0;
#endif
}

// Runs zntransfer in a directory of its own, so that documents are named as a user names
// them, relative to where the command runs.
class CliBatchTest : public ::testing::Test
{
protected:
    // A fatal failure here keeps the test body from running, so a missing program is reported as
    // such and not as a run that failed in some odd way. TearDown still runs.
    void SetUp() override
    {
        ASSERT_TRUE(m_directory.isValid());
        ASSERT_TRUE(m_cliTemporary.isValid());
        ASSERT_TRUE(QFileInfo(programPath(QStringLiteral("zntransfer"))).isExecutable())
            << "zntransfer is missing next to the module; build every target first";
    }

    // Whatever a run did, its temporary files are gone when it has ended.
    void TearDown() override
    {
        // Done here and not at the end of each test, so the service also ends when an assertion
        // left the test early. Tests that started none pass through without effect.
        stopService();
        // Only runCli points a process at this directory, so whatever is found here was left by
        // zntransfer, be it from a run that succeeded, failed or timed out.
        EXPECT_EQ(zntest::entriesIn(m_cliTemporary.path()), QStringList());
    }

    // Starts the program with the tester's environment, less what would change its behaviour, and
    // waits for its end. The secret is read from m_secret at the call, so a test that wants
    // another one must set it before. Without serverOptions among the arguments, the run goes to
    // the local service.
    CliRun runCli(const QStringList& arguments) const
    {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        // A module or CA file set in the tester's shell would otherwise decide what is tested.
        environment.remove(QStringLiteral("ZNTRANSFER_MODULE"));
        environment.remove(QStringLiteral("ZNTRANSFER_CA_FILE"));
        // Apart from the working directory, so that leftovers can be told from documents and
        // results; TearDown looks in here.
        environment.insert(QStringLiteral("TMPDIR"), m_cliTemporary.path());
        // A fresh directory for each test keeps the run away from the runtime directory of the
        // user's own session.
        environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), m_runtimeDirectory.path());
        // The secret goes by the environment, while the access key is an argument from
        // serverOptions.
        environment.insert(QStringLiteral("ZNTRANSFER_SECRET_KEY"), m_secret);
        QProcess process;
        process.setProcessEnvironment(environment);
        process.setWorkingDirectory(m_directory.path());
        process.start(programPath(QStringLiteral("zntransfer")), arguments);
        // Nothing is ever typed to the program: should it read standard input, it meets the end of
        // it at once instead of waiting until the run times out.
        process.closeWriteChannel();
        return zntest::finishRun(process, runTimeoutMs);
    }

    // A zn-convd process on loopback, with these options (faults) besides its own.
    void startService(const QStringList& options)
    {
        // Leaves the address of the service in m_url. The ASSERT macros below return from the
        // function they stand in, which is why this one returns void and hands its result over in
        // a member.
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("ZNCONVD_SECRET_KEY"), serviceSecret);
        // Held by the member before it is started, so TearDown can stop the process even if an
        // assertion further down ends this method.
        m_service = std::make_unique<QProcess>();
        m_service->setProcessEnvironment(environment);
        // Port 0 lets the system choose a free port, so tests running side by side do not fight
        // over one. The real port is then known only from what the service prints.
        m_service->start(programPath(QStringLiteral("zn-convd")),
                         QStringList{QStringLiteral("--listen"), QStringLiteral("127.0.0.1:0"),
                                     QStringLiteral("--access-key"), serviceAccessKey}
                             + options);
        static const QRegularExpression listening(QStringLiteral("listening on (https?://127\\.0\\.0\\.1:\\d+)"));
        QByteArray output;
        ASSERT_TRUE(zntest::waitFor(
            [&] {
                // What has been read is gathered across calls, because the announcement may come
                // in pieces, and each read takes away what it returns.
                output += m_service->readAllStandardOutput();
                m_url = listening.match(QString::fromUtf8(output)).captured(1);
                // A service that ends at once, for instance over a bad option, also ends the wait,
                // so the test need not sit out the full 20 seconds.
                return !m_url.isEmpty() || m_service->state() == QProcess::NotRunning;
            },
            waitTimeoutMs));
        // The wait succeeds in both cases, so this is where a service that listens is told from
        // one that ended early; its own error output then says why.
        ASSERT_FALSE(m_url.isEmpty()) << m_service->readAllStandardError().toStdString();
    }

    void stopService()
    {
        // No service is normal for the tests that use the local one. After a stop the pointer is
        // empty again, so a second call does nothing.
        if (!m_service)
            return;
        // Asks the service to end and gives it time to do so. If it is still running after that,
        // destroying the QProcess kills it, so no process outlives the test.
        m_service->terminate();
        m_service->waitForFinished(waitTimeoutMs);
        m_service.reset();
    }

    // Takes the address as an argument instead of using m_url, because the exit status tests also
    // pass a closed port and an https form of the address.
    QStringList serverOptions(const QString& url) const
    {
        return {QStringLiteral("--server"), url, QStringLiteral("--access-key"), serviceAccessKey};
    }

    QString path(const QString& name) const { return m_directory.filePath(name); }

    // Replaces what the file held before. The directory must exist already, so tests make "out"
    // before they write into it. The file is closed on return, so a run started afterwards sees
    // the full content.
    void write(const QString& name, const QByteArray& content) const
    {
        QFile file(path(name));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly)) << name.toStdString();
        file.write(content);
    }

    // A file that is missing or cannot be opened reads as empty, just like an empty one. The tests
    // compare with text that is not empty, so a missing result still fails them.
    QByteArray read(const QString& name) const
    {
        QFile file(path(name));
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }

    // Hidden and system entries are included so that a forgotten temporary file or a broken link
    // shows up as well. The list is sorted by name, so expected lists must be too. A directory
    // that does not exist gives an empty list; where that difference matters, ask for its
    // existence separately.
    QStringList entries(const QString& directory) const
    {
        return QDir(path(directory)).entryList(QDir::AllEntries | QDir::System | QDir::Hidden | QDir::NoDotAndDotDot, QDir::Name);
    }

    // Working directory of every run and the place of its documents. It is removed with its
    // content when the fixture is destroyed.
    QTemporaryDir m_directory;
    QTemporaryDir m_cliTemporary;
    QTemporaryDir m_runtimeDirectory;
    // What zntransfer is given, not what the service expects: changing it makes the two disagree.
    QString m_secret = serviceSecret;
    std::unique_ptr<QProcess> m_service;
    // Empty until startService has seen the announcement.
    QString m_url;
};

// --- a new user's batch, through the local service -----------------------------------------

// Four documents into one directory: two that convert, one of a type the local service
// cannot convert, and one whose result is there already when the directory is "out".
struct BatchRow
{
    const char* name;
    QStringList options;
    const char* outputDirectory;  // "out" holds the result of kept.md; any other is missing
    // Zero only if nothing failed; failures of one kind give the status of that kind, and mixed
    // kinds give 1.
    int exitCode;
    QStringList written;          // results of this run, in the output directory
    QStringList lines;            // each a whole line of standard error
};
ZNTEST_PRINT_ROW_AS_ITS_NAME(BatchRow)

using CliBatch = zntest::TableTest<CliBatchTest, BatchRow>;

// These lines are compared whole, with prefix and punctuation, and are shared by several rows. A
// change of wording in the program has to be followed here.
const char* const oddRefused = "zntransfer: the local service cannot convert odd.xyz (xyz) to html";
const char* const keptRefused = "zntransfer: will not replace out/kept.html: it exists; give --force to replace it";
const char* const keptSkipped = "zntransfer: skipped: out/kept.html exists";
// Plain text without any HTML, so a converted document cannot be mistaken for it and a replaced
// file is noticed.
const char* const before = "the result the user kept";

// Each row runs the same four documents and differs only in options and output directory. The file
// out/kept.html is there in every row, so the rows that write elsewhere also show that it is left
// alone.
TEST_P(CliBatch, EveryProblemIsNamedAndOnlyWhatCanBeConvertedIsWritten)
{
    const BatchRow& row = GetParam();
    write(QStringLiteral("one.md"), "# One\n");
    write(QStringLiteral("two.txt"), "two\n");
    write(QStringLiteral("odd.xyz"), "odd\n");
    write(QStringLiteral("kept.md"), "# Kept\n");
    ASSERT_TRUE(QDir(m_directory.path()).mkdir(QStringLiteral("out")));
    write(QStringLiteral("out/kept.html"), before);
    const QString directory = QString::fromLatin1(row.outputDirectory);
    // Noted before the run, since the run itself may make the directory.
    const bool existed = QFileInfo(path(directory)).isDir();

    const CliRun run = runCli(QStringList{QStringLiteral("one.md"), QStringLiteral("two.txt"), QStringLiteral("odd.xyz"),
                                          QStringLiteral("kept.md"), QStringLiteral("--to"), QStringLiteral("html"),
                                          QStringLiteral("--output-dir"), directory}
                              + row.options);
    ASSERT_TRUE(run.finished);
    EXPECT_EQ(run.exitCode, row.exitCode) << describe(run);
    const QStringList lines = linesOf(run.err);
    for (const QString& line : row.lines)
        EXPECT_TRUE(lines.contains(line)) << line.toStdString() << "\nin:\n" << run.err.toStdString();
    // Catches a result reported beyond those the row lists, which the search for single lines
    // would miss. With --keep-going into "out" the phrase must come twice, for one.html and
    // two.html.
    EXPECT_EQ(run.err.count("result written to "), row.written.size()) << run.err.toStdString();

    EXPECT_EQ(read(QStringLiteral("out/kept.html")), QByteArray(before)) << "an existing result is never touched";
    // The row lists only what this run writes, so the file put there beforehand is added when the
    // directory is "out": one.html and two.html become kept.html, one.html, two.html once sorted.
    // Sorting is needed because entries returns names in order.
    QStringList expected = row.written;
    if (directory == QLatin1String("out"))
        expected.append(QStringLiteral("kept.html"));
    expected.sort();
    // An empty listing could mean an empty directory or none at all, so a run that writes nothing
    // into a missing directory is checked for existence instead.
    if (row.written.isEmpty() && !existed) {
        EXPECT_FALSE(QFileInfo::exists(path(directory))) << "no directory for a run that writes nothing";
    } else {
        EXPECT_EQ(entries(directory), expected);
    }
    // A look inside shows that the file is the conversion of its own input, not merely a file of
    // the right name.
    if (row.written.contains(QStringLiteral("one.html"))) {
        EXPECT_TRUE(read(directory + QStringLiteral("/one.html")).contains("<h1 id=\"one\">One</h1>"));
    }
    if (row.written.contains(QStringLiteral("two.html"))) {
        EXPECT_TRUE(read(directory + QStringLiteral("/two.html")).contains("two\n"));
    }
    // Refusals that stop the whole batch have to come before the first upload, not after the
    // convertible documents have gone out.
    if (row.written.isEmpty()) {
        EXPECT_FALSE(run.err.contains("uploading")) << "nothing was sent";
    }
}

// The statuses follow from which refusals remain. For "out", odd.xyz counts as 5 and kept.md as 6,
// two kinds, so the run ends with 1. With --skip-existing, kept.md is no failure any more and 5
// remains. In "new/deeper/results" there is no kept.html to protect, so again only odd.xyz is
// refused and the status is 5.
INSTANTIATE_TEST_SUITE_P(
    Batches, CliBatch,
    ::testing::Values(
        // Two kinds of refusal: the status of "failures of several kinds".
        BatchRow{"refusedAsAWhole", {}, "out", 1, {},
                 {oddRefused, keptRefused,
                  "zntransfer: nothing was started: 2 of 4 documents cannot be converted as asked (--keep-going converts the others)"}},
        BatchRow{"keepGoingWritesTheOthers", {"--keep-going"}, "out", 1, {"one.html", "two.html"},
                 {oddRefused, keptRefused, "zntransfer: 2 of 4 documents failed"}},
        // Left with one kind of refusal: the conversion's.
        BatchRow{"skipExistingStillRefusesTheBatch", {"--skip-existing"}, "out", 5, {},
                 {oddRefused, keptSkipped,
                  "zntransfer: nothing was started: 1 of 4 documents cannot be converted as asked (--keep-going converts the others)"}},
        BatchRow{"keepGoingAndSkipExisting", {"--keep-going", "--skip-existing"}, "out", 5, {"one.html", "two.html"},
                 {oddRefused, keptSkipped, "zntransfer: 1 of 4 documents failed"}},
        BatchRow{"keepGoingOneTaskAtATime", {"--keep-going", "--jobs", "1"}, "out", 1, {"one.html", "two.html"},
                 {oddRefused, keptRefused, "zntransfer: 2 of 4 documents failed"}},
        // A missing directory is made, with its parents, only for a run that writes.
        BatchRow{"missingDirectoryNotMadeWhenRefused", {}, "new/deeper/results", 5, {},
                 {oddRefused,
                  "zntransfer: nothing was started: 1 of 4 documents cannot be converted as asked (--keep-going converts the others)"}},
        BatchRow{"missingDirectoryMadeWithItsParents", {"--keep-going"}, "new/deeper/results", 5,
                 {"kept.html", "one.html", "two.html"}, {oddRefused, "zntransfer: 1 of 4 documents failed"}}),
    zntest::RowName());

// A skipped document is not a failure: no --keep-going is needed for the other one to be
// converted, and the status is 0.
TEST_F(CliBatchTest, SkipExistingConvertsTheRestAndSucceeds)
{
    write(QStringLiteral("one.md"), "# One\n");
    write(QStringLiteral("two.md"), "# Two\n");
    ASSERT_TRUE(QDir(m_directory.path()).mkdir(QStringLiteral("out")));
    write(QStringLiteral("out/one.html"), before);
    const CliRun run = runCli({QStringLiteral("one.md"), QStringLiteral("two.md"), QStringLiteral("--to"), QStringLiteral("html"),
                               QStringLiteral("--output-dir"), QStringLiteral("out"), QStringLiteral("--skip-existing"),
                               QStringLiteral("--jobs"), QStringLiteral("1")});
    EXPECT_EQ(run.exitCode, 0) << describe(run);
    const QStringList lines = linesOf(run.err);
    EXPECT_TRUE(lines.contains(QStringLiteral("zntransfer: skipped: out/one.html exists"))) << run.err.toStdString();
    EXPECT_TRUE(lines.contains(QStringLiteral("zntransfer: result written to out/two.html"))) << run.err.toStdString();
    EXPECT_EQ(read(QStringLiteral("out/one.html")), QByteArray(before));
    EXPECT_TRUE(read(QStringLiteral("out/two.html")).contains("<h1 id=\"two\">Two</h1>"));
    // The full listing also shows that no partial or temporary file was left beside the results.
    EXPECT_EQ(entries(QStringLiteral("out")), (QStringList{QStringLiteral("one.html"), QStringLiteral("two.html")}));
}

// Under --json each refused or skipped document is an event naming its input, and the end
// counts the failures.
TEST_F(CliBatchTest, KeepGoingEventsNameEveryDocumentThatFailedOrWasSkipped)
{
    write(QStringLiteral("one.md"), "# One\n");
    write(QStringLiteral("odd.xyz"), "odd\n");
    write(QStringLiteral("kept.md"), "# Kept\n");
    ASSERT_TRUE(QDir(m_directory.path()).mkdir(QStringLiteral("out")));
    write(QStringLiteral("out/kept.html"), before);
    const CliRun run = runCli({QStringLiteral("one.md"), QStringLiteral("odd.xyz"), QStringLiteral("kept.md"),
                               QStringLiteral("--to"), QStringLiteral("html"), QStringLiteral("--output-dir"),
                               QStringLiteral("out"), QStringLiteral("--keep-going"), QStringLiteral("--json")});
    EXPECT_EQ(run.exitCode, 1) << describe(run);
    const QList<QJsonObject> events = jsonLines(run.out);
    ASSERT_FALSE(events.isEmpty()) << run.err.toStdString();
    // Refusals come in the order of the command line, odd.xyz before kept.md, and the checks by
    // position below depend on it.
    const QList<QJsonObject> refused = eventsNamed(events, "refused");
    ASSERT_EQ(refused.size(), 2) << run.out.toStdString();
    EXPECT_EQ(refused.at(0).value(QStringLiteral("input")).toString(), QStringLiteral("odd.xyz"));
    // Each refusal carries the status of its own kind, 5 here and 6 for the existing result, while
    // the end of the run carries 1 because the kinds differ.
    EXPECT_EQ(refused.at(0).value(QStringLiteral("status")).toInt(), 5);
    EXPECT_EQ(refused.at(1).value(QStringLiteral("input")).toString(), QStringLiteral("kept.md"));
    EXPECT_EQ(refused.at(1).value(QStringLiteral("status")).toInt(), 6);
    EXPECT_TRUE(refused.at(1).value(QStringLiteral("text")).toString().startsWith(QLatin1String("will not replace out/kept.html")));
    // Progress belongs to documents that are really sent, so neither refused document may appear
    // in it.
    for (const QJsonObject& progress : eventsNamed(events, "progress"))
        EXPECT_EQ(progress.value(QStringLiteral("input")).toString(), QStringLiteral("one.md"));
    // The closing event must be the very last line of the output, so that a reader can stop there.
    const QJsonObject end = events.last();
    EXPECT_EQ(end.value(QStringLiteral("event")).toString(), QStringLiteral("end"));
    EXPECT_EQ(end.value(QStringLiteral("status")).toInt(), 1);
    EXPECT_EQ(end.value(QStringLiteral("outcome")).toString(), QStringLiteral("failed"));
    EXPECT_EQ(end.value(QStringLiteral("reason")).toString(), QStringLiteral("2 of 3 documents failed"));
    // Lists what this run wrote, named relative to its working directory. The existing
    // out/kept.html is not among them.
    EXPECT_EQ(end.value(QStringLiteral("outputs")).toArray(), QJsonArray{QStringLiteral("out/one.html")});
}

// Uses -o for a single document, where the other skipping tests use --output-dir. As its only
// document is skipped, the run as a whole has the outcome "skipped" and not a success with
// results.
TEST_F(CliBatchTest, SkippedDocumentIsAnEventNamingItsInputAndOutput)
{
    write(QStringLiteral("one.md"), "# One\n");
    write(QStringLiteral("one.html"), before);
    const CliRun run = runCli({QStringLiteral("one.md"), QStringLiteral("-o"), QStringLiteral("one.html"),
                               QStringLiteral("--skip-existing"), QStringLiteral("--json")});
    EXPECT_EQ(run.exitCode, 0) << describe(run);
    const QList<QJsonObject> events = jsonLines(run.out);
    const QList<QJsonObject> skipped = eventsNamed(events, "skipped");
    // Fatal, because the lines below take the first element, which an empty list does not have.
    ASSERT_EQ(skipped.size(), 1) << run.out.toStdString();
    EXPECT_EQ(skipped.first().value(QStringLiteral("input")).toString(), QStringLiteral("one.md"));
    EXPECT_EQ(skipped.first().value(QStringLiteral("output")).toString(), QStringLiteral("one.html"));
    EXPECT_TRUE(eventsNamed(events, "progress").isEmpty()) << "its input was not sent";
    EXPECT_EQ(events.last().value(QStringLiteral("outcome")).toString(), QStringLiteral("skipped"));
    EXPECT_EQ(read(QStringLiteral("one.html")), QByteArray(before));
}

// --- a conversion that fails at the service ----------------------------------------------------

// zn-convd converts Markdown to HTML but knows no conversion of JSON: its job for b.json fails.
struct ServiceFailureRow
{
    const char* name;
    QStringList options;
    // Compared directly with the sorted listing of "out", so the names must be in order here.
    // Empty stands for a directory that is empty or was not made.
    QStringList written;
    QStringList lines;
};
ZNTEST_PRINT_ROW_AS_ITS_NAME(ServiceFailureRow)

using CliServiceFailure = zntest::TableTest<CliBatchTest, ServiceFailureRow>;

// Without the "zntransfer: " prefix, because the rows put the name of the document between the two
// when it has a task of its own.
const char* const jsonFailed =
    "conversion failed [unsupported]: cannot convert \"json\" to \"html\": this service knows no such conversion";

// Unlike the refusals above, this failure comes from a job: with --server the document is sent,
// and the service reports that it cannot convert it. The row decides whether a.md and c.md still
// yield results.
TEST_P(CliServiceFailure, FailedConversionSinksTheOthersOnlyWithoutKeepGoing)
{
    const ServiceFailureRow& row = GetParam();
    startService({});
    write(QStringLiteral("a.md"), "# A\n");
    write(QStringLiteral("b.json"), "{\"b\": 1}\n");
    write(QStringLiteral("c.md"), "# C\n");
    const CliRun run = runCli(serverOptions(m_url)
                              + QStringList{QStringLiteral("a.md"), QStringLiteral("b.json"), QStringLiteral("c.md"),
                                            QStringLiteral("--to"), QStringLiteral("html"), QStringLiteral("--output-dir"),
                                            QStringLiteral("out")}
                              + row.options);
    ASSERT_TRUE(run.finished);
    // The same in every row: --keep-going saves the other results but does not hide the failure,
    // and one kind of failure keeps its own status.
    EXPECT_EQ(run.exitCode, 5) << describe(run);
    const QStringList lines = linesOf(run.err);
    for (const QString& line : row.lines)
        EXPECT_TRUE(lines.contains(line)) << line.toStdString() << "\nin:\n" << run.err.toStdString();
    // Documents that are given up because of b.json must not be reported as failed conversions
    // themselves.
    EXPECT_EQ(run.err.count("conversion failed"), 1) << run.err.toStdString();
    EXPECT_EQ(entries(QStringLiteral("out")), row.written);
    for (const QString& written : row.written)
        EXPECT_TRUE(read(QStringLiteral("out/") + written).contains("</h1>")) << written.toStdString();
}

// Without --keep-going, --jobs 1 puts the three documents into one task, so the message names none
// of them. Side by side, b.json has a task of its own and is named, yet a.html and c.html are
// still held back: all or none holds for the batch, not just within a task.
INSTANTIATE_TEST_SUITE_P(
    Runs, CliServiceFailure,
    ::testing::Values(
        ServiceFailureRow{"allOrNoneInOneTask", {"--jobs", "1"}, {}, {QStringLiteral("zntransfer: ") + jsonFailed}},
        ServiceFailureRow{"allOrNoneSideBySide", {}, {}, {QStringLiteral("zntransfer: b.json: ") + jsonFailed}},
        // --jobs 1 still runs a task per document, so that one failure sinks no other.
        ServiceFailureRow{"keepGoingOneAtATime", {"--keep-going", "--jobs", "1"}, {"a.html", "c.html"},
                          {QStringLiteral("zntransfer: b.json: ") + jsonFailed, "zntransfer: 1 of 3 documents failed"}},
        ServiceFailureRow{"keepGoingSideBySide", {"--keep-going"}, {"a.html", "c.html"},
                          {QStringLiteral("zntransfer: b.json: ") + jsonFailed, "zntransfer: 1 of 3 documents failed"}}),
    zntest::RowName());

// A document the service failed to convert gives an "error" event, where one turned away before
// sending gives "refused". The end still lists the result of the other document.
TEST_F(CliBatchTest, KeepGoingFailureIsAnErrorEventNamingItsInput)
{
    startService({});
    write(QStringLiteral("a.md"), "# A\n");
    write(QStringLiteral("b.json"), "{\"b\": 1}\n");
    const CliRun run = runCli(serverOptions(m_url)
                              + QStringList{QStringLiteral("a.md"), QStringLiteral("b.json"), QStringLiteral("--to"),
                                            QStringLiteral("html"), QStringLiteral("--output-dir"), QStringLiteral("out"),
                                            QStringLiteral("--keep-going"), QStringLiteral("--json")});
    EXPECT_EQ(run.exitCode, 5) << describe(run);
    const QList<QJsonObject> events = jsonLines(run.out);
    const QList<QJsonObject> errors = eventsNamed(events, "error");
    ASSERT_EQ(errors.size(), 1) << run.out.toStdString();
    EXPECT_EQ(errors.first().value(QStringLiteral("input")).toString(), QStringLiteral("b.json"));
    EXPECT_EQ(errors.first().value(QStringLiteral("category_text")).toString(), QStringLiteral("conversion failed"));
    ASSERT_FALSE(events.isEmpty());
    EXPECT_EQ(events.last().value(QStringLiteral("reason")).toString(), QStringLiteral("1 of 2 documents failed"));
    EXPECT_EQ(events.last().value(QStringLiteral("outputs")).toArray(), QJsonArray{QStringLiteral("out/a.html")});
}

// --- exit statuses -------------------------------------------------------------------------------

enum class Target { Service, ClosedPort, ServiceAsHttps };

// One way for a run to end. Service faults and client options are kept apart because they go to
// different programs.
struct StatusRow
{
    const char* name;
    Target target;
    QStringList serviceOptions;  // faults of zn-convd
    QStringList options;         // of zntransfer, besides the document and -o notes.html
    // When false, the client is given another secret while the service keeps its own.
    bool rightSecret;
    // When true, notes.html is written before the run, and must hold the same text after it.
    bool outputExists;
    int exitCode;
    // Only the start is compared, as some messages go on with details: "conversion failed
    // [unsupported]" is followed by the formats concerned.
    const char* line;  // the start of a line of standard error
};
ZNTEST_PRINT_ROW_AS_ITS_NAME(StatusRow)

using CliExitStatus = zntest::TableTest<CliBatchTest, StatusRow>;

TEST_P(CliExitStatus, EachKindOfEndHasItsStatusAndSaysWhatHappened)
{
    const StatusRow& row = GetParam();
    QString url;
    // Leaves in url the address the client is told, which is not always the one the service
    // announced.
    switch (row.target) {
    case Target::Service:
        startService(row.serviceOptions);
        url = m_url;
        break;
    case Target::ServiceAsHttps:
        startService(row.serviceOptions);
        url = QString(m_url).replace(QStringLiteral("http://"), QStringLiteral("https://"));
        break;
    // The server is a temporary that is gone at the end of the statement, when its address has
    // been copied, so the port is closed before the client is started.
    case Target::ClosedPort:
        // A port that was just free and nobody listens on any more.
        url = zntest::TestServer().url(QStringLiteral("/")).toString();
        break;
    }
    // Has to come before runCli, which reads m_secret when it builds the environment.
    if (!row.rightSecret)
        m_secret = QStringLiteral("not-the-secret");
    write(QStringLiteral("notes.md"), "# Notes\n");
    if (row.outputExists)
        write(QStringLiteral("notes.html"), before);
    const CliRun run = runCli(serverOptions(url) + QStringList{QStringLiteral("notes.md")} + row.options);
    ASSERT_TRUE(run.finished);
    EXPECT_EQ(run.exitCode, row.exitCode) << describe(run);
    const QStringList lines = linesOf(run.err);
    // The line may stand anywhere in the output, since other messages can come before or after it.
    EXPECT_TRUE(std::any_of(lines.cbegin(), lines.cend(),
                            [&](const QString& line) { return line.startsWith(QLatin1String(row.line)); }))
        << row.line << "\nin:\n" << run.err.toStdString();
    // The result exists exactly when the run succeeded or it was there before: yes for "done" with
    // 0 and for "outputExists" with 6, no for "timeout" with 124. A failed run thus leaves no
    // partial notes.html behind.
    EXPECT_EQ(QFileInfo::exists(path(QStringLiteral("notes.html"))), row.exitCode == 0 || row.outputExists);
    if (row.outputExists) {
        EXPECT_EQ(read(QStringLiteral("notes.html")), QByteArray(before));
    }
}

// Shared by every row except conversionFailed, which asks for notes.xyz to get a conversion the
// service does not know.
const QStringList toNotes{QStringLiteral("-o"), QStringLiteral("notes.html")};

// Connection troubles end with 3, whether the service was not reached or was lost on the way;
// refused credentials give 4, a failed conversion 5, an existing result 6, wrong usage 2 and an
// expired time limit 124. In the timeout row the answer to a query is held back for 30000 ms while
// the client waits 1 s, so the limit passes long before an answer could arrive.
INSTANTIATE_TEST_SUITE_P(
    Ends, CliExitStatus,
    ::testing::Values(
        StatusRow{"done", Target::Service, {}, toNotes, true, false, 0, "zntransfer: result written to notes.html"},
        StatusRow{"unreachable", Target::ClosedPort, {}, toNotes, true, false, 3,
                  "zntransfer: could not reach the service: connection refused [1]"},
        StatusRow{"unreachableForEveryDocumentWithKeepGoing", Target::ClosedPort, {}, toNotes + QStringList{"--keep-going"},
                  true, false, 3, "zntransfer: 1 of 1 documents failed"},
        // Every download cut short, however often it is tried again.
        StatusRow{"connectionBrokenInTheDownload", Target::Service, {"--fault", "download:0:cut"}, toNotes, true, false, 3,
                  "zntransfer: the connection to the service broke: the service closed or reset it [2]"},
        // A commit carried out and its connection closed before the reply: never sent again.
        StatusRow{"connectionHungUpAfterTheCommit", Target::Service, {"--fault", "commit:1:hangup"}, toNotes, true, false, 3,
                  "zntransfer: the connection to the service broke: the service closed or reset it [2]"},
        StatusRow{"plainHttpServerAskedForTls", Target::ServiceAsHttps, {}, toNotes, true, false, 3,
                  "zntransfer: could not reach the service: the server does not speak TLS"},
        StatusRow{"wrongSecret", Target::Service, {}, toNotes, false, false, 4,
                  "zntransfer: upload start failed: the service refused the credentials [401]"},
        StatusRow{"conversionFailed", Target::Service, {}, {"-o", "notes.xyz"}, true, false, 5,
                  "zntransfer: conversion failed [unsupported]"},
        StatusRow{"outputExists", Target::Service, {}, toNotes, true, true, 6,
                  "zntransfer: will not replace notes.html: it exists; give --force to replace it"},
        StatusRow{"usage", Target::Service, {}, toNotes + QStringList{"--jobs", "0"}, true, false, 2,
                  "zntransfer: --jobs wants a whole number"},
        StatusRow{"timeout", Target::Service, {"--fault", "query:0:delay=30000"}, toNotes + QStringList{"--timeout", "1"},
                  true, false, 124, "zntransfer: no result after 1 s: cancelling"}),
    zntest::RowName());

// The same fault as in the row connectionHungUpAfterTheCommit, seen through --json: the text
// before the colon becomes category_text, and the number in brackets becomes code.
TEST_F(CliBatchTest, BrokenConnectionIsAnErrorEventThatSaysItBroke)
{
    startService({QStringLiteral("--fault"), QStringLiteral("commit:1:hangup")});
    write(QStringLiteral("notes.md"), "# Notes\n");
    const CliRun run = runCli(serverOptions(m_url) + QStringList{QStringLiteral("notes.md"), QStringLiteral("-o"),
                                                                 QStringLiteral("notes.html"), QStringLiteral("--json")});
    EXPECT_EQ(run.exitCode, 3) << describe(run);
    const QList<QJsonObject> events = jsonLines(run.out);
    const QList<QJsonObject> errors = eventsNamed(events, "error");
    // Exactly one error: the broken connection is reported once for the run.
    ASSERT_EQ(errors.size(), 1) << run.out.toStdString();
    EXPECT_EQ(errors.first().value(QStringLiteral("category_text")).toString(),
              QStringLiteral("the connection to the service broke"));
    // The code is a string in the event, not a number; reading it with toInt would give 0.
    EXPECT_EQ(errors.first().value(QStringLiteral("code")).toString(), QStringLiteral("2"));
    EXPECT_EQ(events.last().value(QStringLiteral("status")).toInt(), 3);
}

// --- file errors carry the system's reason ---------------------------------------------------------

enum class Obstacle { None, UnreadableInput, ReadOnlyOutputDirectory, ReadOnlyParent };

// One file problem and the full command line that meets it. The arguments name no server.
struct FileErrorRow
{
    const char* name;
    Obstacle obstacle;
    QStringList arguments;
    // Set for the rows that take permissions away with chmod. They are skipped for root and on
    // Windows, where the mode would not cause the error.
    bool needsModes;  // a file's mode must stop the user
    const char* line;
};
ZNTEST_PRINT_ROW_AS_ITS_NAME(FileErrorRow)

using CliFileErrors = zntest::TableTest<CliBatchTest, FileErrorRow>;

TEST_P(CliFileErrors, FileErrorSaysWhichFileAndTheSystemsReason)
{
    const FileErrorRow& row = GetParam();
    // Comes first, so that a skipped row prepares nothing. On Windows it also covers the switch
    // below, which is not compiled there: the rows that are left need no obstacle.
    if (row.needsModes && !modesStopThisUser())
        GTEST_SKIP() << "file modes do not stop this user";
    write(QStringLiteral("notes.md"), "# Notes\n");
    ASSERT_TRUE(QDir(m_directory.path()).mkdir(QStringLiteral("folder")));
#if !defined(Q_OS_WIN)
    switch (row.obstacle) {
    case Obstacle::None:
        break;
    case Obstacle::UnreadableInput:
        write(QStringLiteral("secret.md"), "# Secret\n");
        // Mode 0 takes the right to read from the owner too, who is the user running the test. The
        // name is converted by encodeName to the form system calls expect.
        ASSERT_EQ(::chmod(QFile::encodeName(path(QStringLiteral("secret.md"))).constData(), 0), 0);
        break;
    case Obstacle::ReadOnlyOutputDirectory:
    case Obstacle::ReadOnlyParent:
        // Mode 0555 still allows listing and entering the folder but not making anything in it, so
        // both a new file and a new subdirectory fail. The folder stays empty, so it can be
        // removed afterwards without its write permission.
        ASSERT_EQ(::chmod(QFile::encodeName(path(QStringLiteral("folder"))).constData(), 0555), 0);
        break;
    }
#endif
    const CliRun run = runCli(row.arguments);
    ASSERT_TRUE(run.finished);
    // File errors have no status of their own kind, unlike the connection, credential and
    // conversion failures above.
    EXPECT_EQ(run.exitCode, 1) << describe(run);
    EXPECT_TRUE(linesOf(run.err).contains(QString::fromLatin1(row.line))) << row.line << "\nin:\n" << run.err.toStdString();
    // Checked in every row: neither a result, a temporary file nor a subdirectory may remain after
    // the error.
    EXPECT_EQ(entries(QStringLiteral("folder")), QStringList());
}

// The last two rows meet the same read-only folder at different steps: with "folder" the directory
// exists and writing the file fails, with "folder/results" it has to be made first and that fails.
// The message names the step and the path concerned, followed by the system's text for the error.
INSTANTIATE_TEST_SUITE_P(
    Files, CliFileErrors,
    ::testing::Values(
        FileErrorRow{"missingInput", Obstacle::None, {"nope.md", "-o", "nope.html"}, false,
                     "zntransfer: cannot read nope.md: No such file or directory"},
        FileErrorRow{"inputIsADirectory", Obstacle::None, {"folder", "-o", "folder.html"}, false,
                     "zntransfer: folder is a directory, not a document"},
        FileErrorRow{"unreadableInput", Obstacle::UnreadableInput, {"secret.md", "-o", "secret.html"}, true,
                     "zntransfer: cannot read secret.md: Permission denied"},
        FileErrorRow{"outputDirectoryNotWritable", Obstacle::ReadOnlyOutputDirectory,
                     {"notes.md", "--to", "html", "--output-dir", "folder"}, true,
                     "zntransfer: cannot write folder/notes.html: Permission denied"},
        FileErrorRow{"outputDirectoryCannotBeMade", Obstacle::ReadOnlyParent,
                     {"notes.md", "--to", "html", "--output-dir", "folder/results"}, true,
                     "zntransfer: cannot create the directory folder/results: Permission denied"}),
    zntest::RowName());

} // namespace
