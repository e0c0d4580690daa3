// zntransfer --jobs end to end: the built program and the real module it loads, against a
// scripted loopback service or the local zn-convd, with several documents in one run.

#include "support/CliRun.h"
#include "support/Programs.h"
#include "support/Wait.h"
#include "support/QtPrinters.h"
#include "support/ScriptedService.h"
#include "support/TableRows.h"
#include "support/TestServer.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDeadlineTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QSet>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <functional>
#include <memory>

#if !defined(Q_OS_WIN)
#  include <signal.h>
#endif

namespace {

// The limit for a whole run, handed to finishRun().
constexpr int runTimeoutMs = 120000;
// The shorter limit for a single step inside a test, such as the service having seen a certain
// number of requests.
constexpr int waitTimeoutMs = 20000;
// Long enough that a run waits on it for as long as a test looks, short of the server's limit.
constexpr int heldReplyMs = 30000;

using zntest::CliRun;
using zntest::describe;
using zntest::jsonLines;
using zntest::programPath;

bool waitUntil(const std::function<bool()>& condition, int timeoutMs = waitTimeoutMs)
{
    return zntest::waitFor(condition, timeoutMs);
}

// The method must match exactly but the path only by its start, because query and cancel paths go
// on after the last slash.
int countRequests(const zntest::TestServer& server, const QByteArray& method, const QByteArray& pathStart)
{
    // Both iterators must come from one list, so it is fetched once; the server may go on
    // recording meanwhile.
    const QList<zntest::RecordedRequest> requests = server.requests();
    return static_cast<int>(std::count_if(requests.cbegin(), requests.cend(), [&](const zntest::RecordedRequest& r) {
        return r.method == method && r.path.startsWith(pathStart);
    }));
}

// Recognises the requests that ask how a job is getting on. The tests hold or count these to learn
// how many tasks are waiting at the same moment.
bool isQuery(const zntest::RecordedRequest& r)
{
    return r.method == "GET" && r.path.startsWith("/api/v5/query/");
}

// The figures of the progress lines for people, in order.
QList<int> progressFigures(const QByteArray& err)
{
    // Takes one or more spaces before the figure, so padded numbers match: "zntransfer:  40%
    // converting" gives 40. Lines of any other form are passed over. Being static, the pattern is
    // compiled once.
    static const QRegularExpression line(QStringLiteral("^zntransfer: +(\\d+)% (uploading|converting|downloading|done)"));
    QList<int> figures;
    for (const QByteArray& text : err.split('\n')) {
        const QRegularExpressionMatch match = line.match(QString::fromUtf8(text));
        if (match.hasMatch())
            figures.append(match.captured(1).toInt());
    }
    return figures;
}

// Counts the queries in flight at once. Each query waits (boundedly) until `expected` are in
// flight together, or until that has happened once, so that tasks side by side show as such
// however their starts are spread; more than `expected` shows too.
class QueryOverlap
{
public:
    explicit QueryOverlap(int expected) : m_expected(expected) {}

    // Stands in for the service's handler and may run for several requests at once, hence the
    // atomics. Requests other than queries go straight through and are not counted.
    zntest::ScriptedResponse pass(const zntest::RecordedRequest& r, const zntest::Handler& routed)
    {
        if (!isQuery(r))
            return routed(r);
        // Keeps the value this increment produced; reading the counter again could return a figure
        // another query has already changed.
        const int now = ++m_inFlight;
        raiseMost(now);
        // Without a limit, a run with too few tasks would hang here. After five seconds the query
        // goes on, most() stays below the expected figure and the test fails on that.
        const QDeadlineTimer deadline(5000);
        // Waits on the highest figure and not on the current one, because the highest never falls:
        // once the tasks have met, each waiting query is released even if others have already
        // left, and later ones pass at once. With 1 expected, the first query does not wait at
        // all.
        while (m_most.load() < m_expected && !deadline.hasExpired())
            QThread::msleep(5);
        const zntest::ScriptedResponse response = routed(r);
        // Comes after the reply is made, so a query counts as in flight for the whole time it
        // spends here.
        --m_inFlight;
        return response;
    }

    int most() const { return m_most.load(); }

private:
    // Raises the maximum without a lock. A failed exchange loads the current value into most and
    // the test is made again: with now 3 and most 2, another thread storing 4 makes the exchange
    // fail, 3 > 4 is false and the loop ends with 4 kept.
    void raiseMost(int now)
    {
        int most = m_most.load();
        while (now > most && !m_most.compare_exchange_weak(most, now)) {
        }
    }

    const int m_expected;
    std::atomic<int> m_inFlight{0};
    std::atomic<int> m_most{0};
};

// Gives each test a scripted service, a folder of documents and an empty output folder. A test may
// put an interceptor before the service, then starts the program with runCli(), or with startCli()
// and finish() if it has to act while the program runs, and afterwards compares output files,
// messages and the requests the server recorded.
class CliJobsTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_directory.isValid());
        ASSERT_TRUE(m_cliTemporary.isValid());
        ASSERT_TRUE(QFileInfo(programPath(QStringLiteral("zntransfer"))).isExecutable())
            << "zntransfer is missing next to the module; build every target first";
        // Results get a folder of their own, so that outputs() lists them without the input
        // documents beside it.
        ASSERT_TRUE(QDir(m_directory.path()).mkdir(QStringLiteral("out")));
    }

    // Whatever a run did, its temporary files are gone when it has ended.
    void TearDown() override
    {
        EXPECT_EQ(zntest::entriesIn(m_cliTemporary.path()), QStringList());
    }

    // Returns without waiting, which lets a test send a signal to the running program. The caller
    // owns the process and must keep it until finish() has returned.
    void startCli(QProcess& process, const QStringList& arguments) const
    {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.remove(QStringLiteral("ZNTRANSFER_MODULE"));
        // Removed along with the module setting, so that neither reaches the program from the
        // tester's shell.
        environment.remove(QStringLiteral("ZNTRANSFER_CA_FILE"));
        environment.insert(QStringLiteral("TMPDIR"), m_cliTemporary.path());
        environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), m_runtimeDirectory.path());
        // The user's config file is not this run's.
        environment.insert(QStringLiteral("XDG_CONFIG_HOME"), m_runtimeDirectory.path());
        // The secret key travels in the environment, while serverOptions() puts the access key on
        // the command line.
        environment.insert(QStringLiteral("ZNTRANSFER_SECRET_KEY"), QStringLiteral("s"));
        process.setProcessEnvironment(environment);
        process.start(programPath(QStringLiteral("zntransfer")), arguments);
        // Ends the program's standard input, so that it could not sit waiting for something to be
        // typed.
        process.closeWriteChannel();
    }

    // The clock belongs to the caller and is started before the program, so elapsedMs also covers
    // the start and whatever the test did in between.
    static CliRun finish(QProcess& process, const QElapsedTimer& clock)
    {
        CliRun run = zntest::finishRun(process, runTimeoutMs);
        run.elapsedMs = clock.elapsed();
        return run;
    }

    CliRun runCli(const QStringList& arguments) const
    {
        QElapsedTimer clock;
        clock.start();
        QProcess process;
        startCli(process, arguments);
        return finish(process, clock);
    }

    // Leads a run to the scripted service. Without these options the program converts with the
    // local one.
    QStringList serverOptions() const
    {
        return {QStringLiteral("--server"), m_server.url(QStringLiteral("/")).toString(), QStringLiteral("--access-key"),
                QStringLiteral("k")};
    }

    // count documents of different sizes and contents: name i.txt, content that of i.
    QStringList writeDocuments(int count)
    {
        QStringList paths;
        for (int i = 0; i < count; ++i) {
            const QString name = QStringLiteral("%1.txt").arg(i);
            QFile file(m_directory.filePath(name));
            // EXPECT and not ASSERT, because gtest's ASSERT macros return without a value and
            // cannot be used in a function that returns a list.
            EXPECT_TRUE(file.open(QIODevice::WriteOnly));
            file.write(content(i));
            paths.append(file.fileName());
        }
        return paths;
    }

    // Document 0 is 3000 times 'a' and a newline, 3001 bytes; document 2 is 5000 times 'c' and a
    // newline, 5001 bytes. No two are alike, so a mixed-up result shows, and their MD5 sums tell
    // the uploads apart.
    static QByteArray content(int i) { return QByteArray(3000 + 1000 * i, static_cast<char>('a' + i)) + "\n"; }

    // The ending follows the target format named in toOutputDirectory(): 0.txt becomes 0.out.
    QString outputOf(int i) const { return m_directory.filePath(QStringLiteral("out/%1.out").arg(i)); }

    QByteArray read(const QString& path) const
    {
        QFile file(path);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }

    // Hidden and system entries are listed too, so a partly written file left under a dot name
    // would be noticed.
    QStringList outputs() const
    {
        return QDir(m_directory.filePath(QStringLiteral("out"))).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    }

    // The two "out" mean different things: the first is the target format, the second the folder
    // made in SetUp().
    QStringList toOutputDirectory() const
    {
        return {QStringLiteral("--to"), QStringLiteral("out"), QStringLiteral("--output-dir"),
                m_directory.filePath(QStringLiteral("out"))};
    }

    // Queries for running jobs wait as long as a test looks.
    void holdQueries()
    {
        // Set this before the program starts, or its first queries get ordinary replies. The
        // service still handles the query, but its answer is replaced by one that says 10 percent,
        // so no job ever looks finished.
        m_server.intercept([](const zntest::RecordedRequest& r, const zntest::Handler& routed) {
            zntest::ScriptedResponse response = routed(r);
            if (isQuery(r)) {
                response = zntest::ScriptedResponse::json({{QStringLiteral("progress"), 10}});
                response.delayMs = heldReplyMs;
            }
            return response;
        });
    }

    QTemporaryDir m_directory;
    QTemporaryDir m_cliTemporary;
    QTemporaryDir m_runtimeDirectory;
    zntest::TestServer m_server;
    // Built on m_server and so declared after it: members are created in this order and destroyed
    // in reverse, which keeps the server there for as long as the service exists.
    zntest::ScriptedService m_service{m_server};
};

// --- results and tasks side by side ----------------------------------------------------------

struct JobsRow
{
    const char* name;
    const char* jobs;  // nullptr: the default
    int documents;
    // The smaller of the job count and the number of documents; without --jobs the count is capped
    // at 4.
    int tasksAtOnce;
};
ZNTEST_PRINT_ROW_AS_ITS_NAME(JobsRow)

using CliJobs = zntest::TableTest<CliJobsTest, JobsRow>;

// Every result is its document's, exactly; that many tasks ran at once and no more; the
// progress lines are one figure for the run, rising to 100 once.
TEST_P(CliJobs, ResultsAreExactWithThatManyTasksAtOnce)
{
    const JobsRow& row = GetParam();
    // The interceptor refers to this local variable, so the run has to be over before the test
    // body returns; runCli() waits for that.
    QueryOverlap overlap(row.tasksAtOnce);
    m_server.intercept([&overlap](const zntest::RecordedRequest& r, const zntest::Handler& routed) {
        return overlap.pass(r, routed);
    });
    QStringList arguments = serverOptions() + writeDocuments(row.documents) + toOutputDirectory();
    // A row without a figure leaves the option out altogether, which is how the default is tested.
    if (row.jobs)
        arguments += {QStringLiteral("--jobs"), QString::fromLatin1(row.jobs)};
    const CliRun run = runCli(arguments);
    ASSERT_TRUE(run.finished);
    ASSERT_EQ(run.exitCode, 0) << describe(run);
    // Each document has its own content, so comparing with convert() also finds results written
    // under the wrong name.
    for (int i = 0; i < row.documents; ++i)
        EXPECT_EQ(read(outputOf(i)), zntest::ScriptedService::convert(content(i))) << i;
    EXPECT_EQ(outputs().size(), row.documents) << outputs().join(QLatin1Char(' ')).toStdString();
    EXPECT_EQ(run.err.count("zntransfer: result written to "), row.documents) << run.err.toStdString();
    EXPECT_EQ(overlap.most(), row.tasksAtOnce);
    EXPECT_EQ(countRequests(m_server, "PUT", "/api/v5/upload"), 2 * row.documents) << "a start and an end each";

    const QList<int> figures = progressFigures(run.err);
    ASSERT_FALSE(figures.isEmpty()) << run.err.toStdString();
    // Equal neighbours fail too, so a figure that is printed twice or starts again for the next
    // document is caught.
    for (int i = 1; i < figures.size(); ++i)
        EXPECT_GT(figures.at(i), figures.at(i - 1)) << run.err.toStdString();
    EXPECT_EQ(figures.last(), 100);
}

// The peaks follow from the rows: 6 documents without the option give 4, 2 give 2, 16 jobs for 5
// documents give 5, and 3 jobs for 7 documents stay at 3 while the rest wait their turn.
INSTANTIATE_TEST_SUITE_P(Runs, CliJobs,
                         ::testing::Values(JobsRow{"oneTaskCarriesThemAll", "1", 5, 1},
                                           JobsRow{"defaultIsOnePerDocumentUpToFour", nullptr, 6, 4},
                                           JobsRow{"defaultForTwoDocumentsIsTwo", nullptr, 2, 2},
                                           JobsRow{"threeSlotsTakeTheNextAsOneEnds", "3", 7, 3},
                                           JobsRow{"moreJobsThanDocuments", "16", 5, 5}),
                         zntest::RowName());

// With tasks side by side each event says its document; one task is as it always was.
struct EventsRow
{
    const char* name;
    const char* jobs;
    // Whether progress events carry an "input" member; expected only when more than one task runs.
    bool named;
};
ZNTEST_PRINT_ROW_AS_ITS_NAME(EventsRow)

using CliJobsEvents = zntest::TableTest<CliJobsTest, EventsRow>;

TEST_P(CliJobsEvents, EventsSayTheirDocumentWhenTasksRunSideBySide)
{
    const EventsRow& row = GetParam();
    const QStringList inputs = writeDocuments(3);
    const CliRun run = runCli(serverOptions() + inputs + toOutputDirectory()
                              + QStringList{QStringLiteral("--json"), QStringLiteral("--jobs"), QString::fromLatin1(row.jobs)});
    ASSERT_EQ(run.exitCode, 0) << describe(run);
    const QList<QJsonObject> events = jsonLines(run.out);
    ASSERT_FALSE(events.isEmpty());
    QSet<QString> done;
    // The last figure for each document. Events without an input share a single key, so with one
    // task the whole run is held to one figure that may not fall.
    QMap<QString, int> last;
    for (const QJsonObject& event : events) {
        if (event.value(QStringLiteral("event")).toString() != QLatin1String("progress"))
            continue;
        const QString input = event.value(QStringLiteral("input")).toString();
        EXPECT_EQ(event.contains(QStringLiteral("input")), row.named) << QJsonDocument(event).toJson().toStdString();
        if (row.named) {
            EXPECT_TRUE(inputs.contains(input)) << input.toStdString();
        }
        // A missing or non-numeric figure becomes -1, which fails the comparison below, since that
        // starts from 0.
        const int progress = event.value(QStringLiteral("progress")).toInt(-1);
        EXPECT_GE(progress, last.value(input, 0)) << "each task's own figure never goes back";
        last[input] = progress;
        if (progress == 100)
            done.insert(input);
    }
    // With three named tasks each input reaches 100 by itself. With one task there is only the
    // shared key, so the size is 1.
    EXPECT_EQ(done.size(), row.named ? inputs.size() : 1);
    const QJsonObject end = events.last();
    EXPECT_EQ(end.value(QStringLiteral("event")).toString(), QStringLiteral("end"));
    EXPECT_EQ(end.value(QStringLiteral("outputs")).toArray().size(), inputs.size());
    // The closing event speaks for the whole run and lists every output, so it names no single
    // document, even with tasks side by side.
    EXPECT_FALSE(end.contains(QStringLiteral("input")));
}

INSTANTIATE_TEST_SUITE_P(Runs, CliJobsEvents,
                         ::testing::Values(EventsRow{"oneTask", "1", false}, EventsRow{"threeTasks", "3", true}),
                         zntest::RowName());

// --- a failing document, a cancel ----------------------------------------------------------------

struct FailureRow
{
    const char* name;
    const char* jobs;
    bool named;          // the error names its document
    // With four tasks, documents 0, 1 and 3 hold the other slots while document 2 is refused,
    // which makes 3; document 4 is still waiting for a slot.
    int othersAtQuery;   // tasks beside it that wait for their jobs when it fails
};
ZNTEST_PRINT_ROW_AS_ITS_NAME(FailureRow)

using CliJobsFailure = zntest::TableTest<CliJobsTest, FailureRow>;

// The service refuses document 2 of 5, once the tasks beside it wait for their jobs. The error
// is the one a single task reports; the tasks beside it are cancelled with the service, the
// one behind them never starts, and no result is written, as when one task carries them all.
TEST_P(CliJobsFailure, OneFailingDocumentStopsTheRunAndNoResultIsWritten)
{
    const FailureRow& row = GetParam();
    // The request that starts an upload carries the file's MD5 sum in its query, and this is how
    // the handler knows which document it has before it.
    const QByteArray refusedMd5 = QCryptographicHash::hash(content(2), QCryptographicHash::Md5).toHex();
    const QByteArray lastMd5 = QCryptographicHash::hash(content(4), QCryptographicHash::Md5).toHex();
    std::atomic<int> queries{0};
    m_server.intercept([&](const zntest::RecordedRequest& r, const zntest::Handler& routed) {
        if (r.method == "PUT" && r.path == "/api/v5/upload" && r.query.contains(refusedMd5)) {
            // Holds the refusal back until the other tasks have sent their queries, so the number
            // of jobs to cancel does not depend on timing. The limit keeps a run with fewer
            // queries from blocking the server.
            const QDeadlineTimer deadline(waitTimeoutMs);
            while (queries.load() < row.othersAtQuery && !deadline.hasExpired())
                QThread::msleep(5);
            return zntest::ScriptedResponse::json({{QStringLiteral("msg"), QStringLiteral("no room for this one")}}, 507);
        }
        zntest::ScriptedResponse response = routed(r);
        if (isQuery(r)) {
            // Counted before the delayed reply goes out, so the refusal above can go ahead while
            // these queries are still held.
            ++queries;
            response = zntest::ScriptedResponse::json({{QStringLiteral("progress"), 10}});
            response.delayMs = heldReplyMs;
        }
        return response;
    });
    const QStringList inputs = writeDocuments(5);
    const CliRun run = runCli(serverOptions() + inputs + toOutputDirectory()
                              + QStringList{QStringLiteral("--jobs"), QString::fromLatin1(row.jobs)});
    ASSERT_TRUE(run.finished);
    EXPECT_EQ(run.exitCode, 1) << describe(run);
    // The path is turned into the bytes the file system uses, as it has to match raw error output.
    // With one task the message has no path in front.
    const QByteArray prefix = row.named ? QFile::encodeName(inputs.at(2)) + ": " : QByteArray();
    EXPECT_TRUE(run.err.contains("zntransfer: " + prefix + "upload start failed: ")) << run.err.toStdString();
    EXPECT_TRUE(run.err.contains("no room for this one")) << run.err.toStdString();
    EXPECT_EQ(run.err.count("upload start failed"), 1) << "the tasks stopped beside it are no errors";
    EXPECT_FALSE(run.err.contains("written")) << run.err.toStdString();
    EXPECT_EQ(outputs(), QStringList());
    std::printf("the run ended %lld ms after its start\n", static_cast<long long>(run.elapsedMs));
    // A task that sat through its held query would need at least 30000 ms, so ending below 15000
    // shows that the wait was cut short.
    EXPECT_LT(run.elapsedMs, heldReplyMs / 2) << "no task waited out its held query";
    for (const zntest::RecordedRequest& r : m_server.requests()) {
        EXPECT_FALSE(r.path == "/api/v5/upload" && r.query.contains(lastMd5)) << "the last document never started";
    }
    // Only tasks that already have a job are cancelled with the service. The refused document
    // never got that far, which leaves 3 of the four tasks.
    EXPECT_EQ(countRequests(m_server, "DELETE", "/api/v5/cancel/"), row.othersAtQuery);
}

// With one task the figure is 0: it uploads its documents before it asks about a job, so the
// refusal comes before the first query.
INSTANTIATE_TEST_SUITE_P(Runs, CliJobsFailure,
                         ::testing::Values(FailureRow{"oneTask", "1", false, 0}, FailureRow{"fourTasks", "4", true, 3}),
                         zntest::RowName());

#if !defined(Q_OS_WIN)
// SIGINT while four tasks wait for their jobs cancels every one with the service.
TEST_F(CliJobsTest, InterruptCancelsEveryTaskWithTheService)
{
    // Has to be in place before the program starts, so that no task can finish before the signal
    // comes.
    holdQueries();
    QElapsedTimer clock;
    clock.start();
    QProcess cli;
    startCli(cli, serverOptions() + writeDocuments(4) + toOutputDirectory()
                      + QStringList{QStringLiteral("--jobs"), QStringLiteral("4"), QStringLiteral("--json")});
    // Each task is stuck on its first held reply, so four queries mean that four different tasks
    // are waiting.
    ASSERT_TRUE(waitUntil([&] { return countRequests(m_server, "GET", "/api/v5/query/") >= 4; }))
        << cli.readAllStandardError().toStdString();
    ::kill(static_cast<pid_t>(cli.processId()), SIGINT);
    const CliRun run = finish(cli, clock);
    ASSERT_TRUE(run.finished);
    // 130 is the shell's convention for a program ended by SIGINT: 128 plus signal number 2.
    EXPECT_EQ(run.exitCode, 130) << describe(run);
    EXPECT_LT(run.elapsedMs, heldReplyMs / 2) << "no task waited out its held query";
    EXPECT_EQ(countRequests(m_server, "DELETE", "/api/v5/cancel/"), 4);
    // A set of inputs, so four events about the same document would not pass for four cancelled
    // tasks.
    QSet<QString> cancelled;
    for (const QJsonObject& event : jsonLines(run.out)) {
        if (event.value(QStringLiteral("event")).toString() == QLatin1String("cancel_finished"))
            cancelled.insert(event.value(QStringLiteral("input")).toString());
    }
    EXPECT_EQ(cancelled.size(), 4);
    EXPECT_EQ(outputs(), QStringList());
}
#endif

// --- the command line ------------------------------------------------------------------------------

struct UsageRow
{
    const char* name;
    const char* jobs;
};
ZNTEST_PRINT_ROW_AS_ITS_NAME(UsageRow)

using CliJobsUsage = zntest::TableTest<CliJobsTest, UsageRow>;

TEST_P(CliJobsUsage, CountThatCannotBeUsedIsRefusedBeforeAnyWork)
{
    const CliRun run = runCli(serverOptions() + writeDocuments(2) + toOutputDirectory()
                              + QStringList{QStringLiteral("--jobs"), QString::fromLatin1(GetParam().jobs)});
    // A wrong command line ends with 2, while a run that fails at the service ends with 1.
    EXPECT_EQ(run.exitCode, 2) << describe(run);
    EXPECT_TRUE(run.err.contains("--jobs wants a whole number from 1 to 64")) << run.err.toStdString();
    // No request at all may have arrived, so the count is checked before the first upload.
    EXPECT_EQ(m_server.requestCount(), 0);
}

// 0 and 65 lie just outside the two ends of the allowed range, and "two" is not a figure at all.
INSTANTIATE_TEST_SUITE_P(Lines, CliJobsUsage,
                         ::testing::Values(UsageRow{"zero", "0"}, UsageRow{"aboveTheBound", "65"},
                                           UsageRow{"notANumber", "two"}),
                         zntest::RowName());

// The local service takes tasks side by side too.
TEST_F(CliJobsTest, EmbeddedServiceConvertsDocumentsSideBySide)
{
    const QStringList inputs = writeDocuments(4);
    // Neither a server nor --jobs is given, so the local service is used and the default allows
    // four tasks for the four documents.
    const CliRun run = runCli(inputs + QStringList{QStringLiteral("--to"), QStringLiteral("txt"), QStringLiteral("--output-dir"),
                                                   m_directory.filePath(QStringLiteral("out"))});
    ASSERT_EQ(run.exitCode, 0) << describe(run);
    // Text converted to text has to come back byte for byte, so the content is compared directly.
    // The results have the same names as the inputs but lie in the output folder.
    for (int i = 0; i < inputs.size(); ++i)
        EXPECT_EQ(read(m_directory.filePath(QStringLiteral("out/%1.txt").arg(i))), content(i)) << i;
}

} // namespace
