#include "engine/EngineFixture.h"
#include "support/ScopedEnvironment.h"
#include "support/ScriptedService.h"
#include "support/TableRows.h"

#include <QElapsedTimer>
#include <QFile>
#include <QTimer>
#include <QThread>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <memory>
#include <string>

using zntest::RecordedRequest;
using zntest::ScriptedResponse;
using zntest::ScriptedService;

namespace {

constexpr int chunk = 5242880;

// A reply the server keeps back until the test ends, so its request stays in flight.
ScriptedResponse held()
{
    ScriptedResponse response = ScriptedResponse::json({});
    response.delayMs = 60000;
    return response;
}

// A reply that arrives a while after the stop that comes while it is in flight.
ScriptedResponse late(const QJsonObject& body)
{
    ScriptedResponse response = ScriptedResponse::json(body);
    response.delayMs = 400;
    return response;
}

// A start-upload reply that opens an upload.
QJsonObject openedUpload(const char* uploadId)
{
    return {{"uploadid", uploadId}, {"nextpart", 1}, {"nextsize", 4096}};
}

ScriptedResponse progress(int value)
{
    return ScriptedResponse::json({{"progress", value}});
}

class CancelTest : public zntest::EngineTest
{
protected:
    // Starts the task and stops it once the server holds the request with this number
    // (from 1). The chain sends one request at a time, so that one is in flight.
    void stopAtRequest(int count, const std::string& expectedLast)
    {
        start();
        ASSERT_TRUE(server.waitForRequests(count));
        ASSERT_EQ(server.requestCount(), count);
        ASSERT_EQ(zntest::requestLine(server.requests().last()), expectedLast);
        stopAndWait(1);
    }

    void stopAndWait(int cancelChains)
    {
        manager.onStop();
        ASSERT_TRUE(zntest::waitFor([&] { return cancelFinished.count() >= cancelChains; }));
        zntest::settle(200);
    }

    // The requests that came after the first `count`, one "METHOD path" line each, in the
    // order of their names: the cancels of a stop go out together.
    std::string requestsAfter(int count) const
    {
        QList<RecordedRequest> requests = server.requests().mid(count);
        std::sort(requests.begin(), requests.end(), [](const RecordedRequest& a, const RecordedRequest& b) {
            return a.method + a.path < b.method + b.path;
        });
        return zntest::requestLines(requests);
    }

    void expectQuietEnd()
    {
        EXPECT_EQ(errors.count(), 0);
        EXPECT_FALSE(finished());
        EXPECT_TRUE(probe.pendingRequests().isEmpty());
        EXPECT_TRUE(probe.dataBlockQueue().isEmpty());
        EXPECT_TRUE(probe.jobList().isEmpty());
    }
};

struct UploadStopCase
{
    const char* name;
    QByteArray method;  // of the request held in flight
    QString path;
    QList<ScriptedResponse> replies;  // to that route; the last one is held
    int stopAt;
    const char* cancels;
};

ZNTEST_PRINT_ROW_AS_ITS_NAME(UploadStopCase)

using StopDuringUpload = zntest::TableTest<CancelTest, UploadStopCase>;

// Every upload that was opened and not closed is cancelled with the service: those still
// sending blocks, the one being closed and those waiting to be closed. A start-upload in
// flight is let finish, and the upload it opened is cancelled too.
TEST_P(StopDuringUpload, CancelsEveryUnfinishedBlockUpload)
{
    const UploadStopCase& row = GetParam();
    server.onSequence(row.method, row.path, row.replies);
    ScriptedService service(server);
    addDocuments(2);

    const std::string heldRequest = (row.method + ' ' + row.path.toLatin1()).toStdString();
    ASSERT_NO_FATAL_FAILURE(stopAtRequest(row.stopAt, heldRequest));

    EXPECT_EQ(cancelFinished.count(), 1);
    EXPECT_EQ(requestsAfter(row.stopAt), row.cancels);
    expectQuietEnd();
}

const UploadStopCase uploadStopCases[] = {
    {"FirstStartUpload", "PUT", "/api/v5/upload", {late(openedUpload("U1"))}, 1,
     "DELETE /api/v5/upload/U1"},
    {"FirstStartUploadOfKnownContent", "PUT", "/api/v5/upload", {late({{"fileid", "F9"}})}, 1, ""},
    {"SecondStartUpload", "PUT", "/api/v5/upload",
     {ScriptedResponse::json(openedUpload("U1")), late(openedUpload("U2"))}, 2,
     "DELETE /api/v5/upload/U1\nDELETE /api/v5/upload/U2"},
    {"FirstBlock", "POST", "/api/v5/upload/U1", {held()}, 3,
     "DELETE /api/v5/upload/U1\nDELETE /api/v5/upload/U2"},
    {"SecondDocumentsBlock", "POST", "/api/v5/upload/U2", {held()}, 4,
     "DELETE /api/v5/upload/U1\nDELETE /api/v5/upload/U2"},
    {"EndUpload", "PUT", "/api/v5/upload/U1", {held()}, 5,
     "DELETE /api/v5/upload/U1\nDELETE /api/v5/upload/U2"},
};

INSTANTIATE_TEST_SUITE_P(Engine, StopDuringUpload, ::testing::ValuesIn(uploadStopCases),
                         zntest::RowName());

using Cancel = CancelTest;

// Three documents: three start uploads, three blocks and three end uploads come first.
constexpr int uploadRequests = 9;

// The commit in flight is let finish, and the job it created is cancelled with the others.
TEST_F(Cancel, StopDuringCommitCancelsTheCommittedJobsAndTheOneInFlight)
{
    server.onSequence("POST", QStringLiteral("/api/v5/commit/convert"),
                      {ScriptedResponse::json({{"jobid", "J1"}}),
                       ScriptedResponse::json({{"jobid", "J2"}}), late({{"jobid", "J3"}})});
    ScriptedService service(server);
    addDocuments(3);

    ASSERT_NO_FATAL_FAILURE(stopAtRequest(uploadRequests + 3, "POST /api/v5/commit/convert"));

    EXPECT_EQ(cancelFinished.count(), 1);
    EXPECT_EQ(requestsAfter(uploadRequests + 3),
              "DELETE /api/v5/cancel/J1\nDELETE /api/v5/cancel/J2\nDELETE /api/v5/cancel/J3");
    expectQuietEnd();
}

// A commit the service never answers costs the stop no more than its budget.
TEST_F(Cancel, CommitInFlightThatIsNeverAnsweredEndsTheCancelAtTheBudget)
{
    server.onSequence("POST", QStringLiteral("/api/v5/commit/convert"), {held()});
    ScriptedService service(server);
    addDocuments(1);
    constexpr int budget = 500;
    manager.setCancelBudget(budget);
    start();
    ASSERT_TRUE(server.waitForRequests(4));

    QElapsedTimer stop;
    stop.start();
    manager.onStop();
    ASSERT_TRUE(zntest::waitFor([&] { return cancelFinished.count() > 0; }, 10000));
    const qint64 took = stop.elapsed();
    std::printf("cancel end %lld ms after the stop, budget %d ms\n", took, budget);

    EXPECT_GE(took, budget - 50);
    EXPECT_LT(took, budget + 2000);
    zntest::settle(200);
    EXPECT_EQ(cancelFinished.count(), 1);
    EXPECT_EQ(requestsAfter(4), "");
    expectQuietEnd();
}

TEST_F(Cancel, StopDuringQueryCancelsEveryJobAllAtOnce)
{
    auto inFlight = std::make_shared<std::atomic<int>>(0);
    auto mostInFlight = std::make_shared<std::atomic<int>>(0);
    server.on("DELETE", QStringLiteral("/api/v5/cancel/J[0-9]+"),
              [inFlight, mostInFlight](const RecordedRequest& request) {
                  *mostInFlight = std::max(mostInFlight->load(), ++*inFlight);
                  // Long enough for the other cancels, sent at once, to arrive meanwhile.
                  QThread::msleep(400);
                  --*inFlight;
                  // A refused cancel does not stop the others.
                  if (request.path.endsWith("/J1"))
                      return ScriptedResponse::json({{"msg", "cannot cancel"}}, 500);
                  return ScriptedResponse::json({});
              });
    server.onSequence("GET", QStringLiteral("/api/v5/query/J1"), {progress(10)});
    server.onSequence("GET", QStringLiteral("/api/v5/query/J2"), {progress(10), held()});
    server.onSequence("GET", QStringLiteral("/api/v5/query/J3"), {progress(10)});
    ScriptedService service(server);
    addDocuments(3);

    // Commits, the first pass over the three jobs, then J1 and J2 again.
    const int stopAt = uploadRequests + 3 + 5;
    ASSERT_NO_FATAL_FAILURE(stopAtRequest(stopAt, "GET /api/v5/query/J2"));

    EXPECT_EQ(cancelFinished.count(), 1);
    EXPECT_EQ(requestsAfter(stopAt),
              "DELETE /api/v5/cancel/J1\nDELETE /api/v5/cancel/J2\nDELETE /api/v5/cancel/J3");
    EXPECT_EQ(mostInFlight->load(), 3);
    expectQuietEnd();
}

// The ranges fetched so far are dropped with their part file; the old output stays whole.
TEST_F(Cancel, StopDuringDownloadLeavesTheOutputAsItWas)
{
    const QByteArray result(chunk + 10, 'r');
    server.on("GET", QStringLiteral("/api/v5/query/J1"), [](const RecordedRequest&) {
        const QJsonObject resultFile{{"fileid", "R1"}, {"size", chunk + 10}};
        const QJsonObject outcome{{"result_code", 0}, {"result_files", QJsonArray{resultFile}}};
        return ScriptedResponse::json({{"progress", 100}, {"result", outcome}});
    });
    const ScriptedResponse firstRange = ScriptedResponse::partial(result.left(chunk), 0, result.size());
    server.onSequence("GET", QStringLiteral("/api/v5/download/J1/R1"), {firstRange, held()});
    ScriptedService service(server);
    addDocuments(1);
    const QByteArray oldOutput(9000, 'o');
    ASSERT_TRUE(zntest::writeFile(task.files.at(0).second, oldOutput));

    // One document: start, block, end, commit, query, then two ranges.
    ASSERT_NO_FATAL_FAILURE(stopAtRequest(7, "GET /api/v5/download/J1/R1"));

    EXPECT_EQ(cancelFinished.count(), 1);
    EXPECT_EQ(requestsAfter(7), "");
    expectQuietEnd();
    EXPECT_TRUE(output(0) == oldOutput);
    EXPECT_EQ(zntest::partFilesIn(dir.path()), QStringList());
}

// A stop while the cancels of an earlier one are out adds none: each job is cancelled once,
// and both stops end with the cancellation.
TEST_F(Cancel, SecondStopDuringTheCancelEndsWithIt)
{
    server.on("DELETE", QStringLiteral("/api/v5/cancel/J[0-9]+"), [](const RecordedRequest&) {
        ScriptedResponse response = ScriptedResponse::json({});
        response.delayMs = 1000;
        return response;
    });
    server.onSequence("GET", QStringLiteral("/api/v5/query/J1"), {progress(10), held()});
    server.onSequence("GET", QStringLiteral("/api/v5/query/J2"), {progress(10)});
    server.onSequence("GET", QStringLiteral("/api/v5/query/J3"), {progress(10)});
    ScriptedService service(server);
    addDocuments(3);
    const int stopAt = uploadRequests + 3 + 4;
    start();
    ASSERT_TRUE(server.waitForRequests(stopAt));
    ASSERT_EQ(zntest::requestLine(server.requests().last()), "GET /api/v5/query/J1");

    manager.onStop();
    ASSERT_TRUE(server.waitForRequests(stopAt + 3));
    manager.onStop();
    EXPECT_EQ(cancelFinished.count(), 0);
    ASSERT_TRUE(zntest::waitFor([&] { return cancelFinished.count() >= 2; }));
    zntest::settle(200);

    EXPECT_EQ(cancelFinished.count(), 2);
    EXPECT_EQ(requestsAfter(stopAt),
              "DELETE /api/v5/cancel/J1\nDELETE /api/v5/cancel/J2\nDELETE /api/v5/cancel/J3");
    expectQuietEnd();
}

struct BudgetSettingCase
{
    const char* name;
    QByteArray environment;  // ZNTRANSFER_CANCEL_BUDGET_MS; null: unset
    int expectedMs;
};

ZNTEST_PRINT_ROW_AS_ITS_NAME(BudgetSettingCase)

using CancelBudgetSetting = zntest::TableTest<CancelTest, BudgetSettingCase>;

// The setting is read when the engine is made; what is no positive number leaves the default.
TEST_P(CancelBudgetSetting, BoundsTheCancelOfACommitNeverAnswered)
{
    const BudgetSettingCase& row = GetParam();
    server.onSequence("POST", QStringLiteral("/api/v5/commit/convert"), {held()});
    ScriptedService service(server);
    addDocuments(1);
    const zntest::ScopedEnvironment budget("ZNTRANSFER_CANCEL_BUDGET_MS", row.environment);
    ZnTransferRequestManager engine;
    QSignalSpy ends(&engine, &ZnTransferRequestManager::signalTransferCancelFinished);
    engine.onStart(task);
    ASSERT_TRUE(server.waitForRequests(4));

    QElapsedTimer clock;
    clock.start();
    engine.onStop();
    ASSERT_TRUE(zntest::waitFor([&] { return ends.count() > 0; }, row.expectedMs + 5000));
    const qint64 took = clock.elapsed();
    std::printf("cancel end %lld ms after the stop, budget %d ms\n", took, row.expectedMs);

    EXPECT_GE(took, row.expectedMs - 50);
    EXPECT_LT(took, row.expectedMs + 2000);
}

const BudgetSettingCase budgetSettingCases[] = {
    {"Set", "300", 300},
    {"NotANumber", "soon", ZnTransferRequestManager::CANCEL_BUDGET_MS},
};

INSTANTIATE_TEST_SUITE_P(Engine, CancelBudgetSetting, ::testing::ValuesIn(budgetSettingCases),
                         zntest::RowName());

// The pause between query passes is a timer: a stop during it acts at once, and no further
// query goes out.
TEST_F(Cancel, StopDuringThePauseBetweenQueryPassesActsAtOnce)
{
    server.onSequence("GET", QStringLiteral("/api/v5/query/J1"), {progress(10)});
    ScriptedService service(server);
    addDocuments(1);
    manager.setQueryPollPause(5000);
    start();
    ASSERT_TRUE(zntest::waitFor([&] { return jobProgress.count() > 0; }));
    const int requestsAtStop = server.requestCount();

    QElapsedTimer clock;
    clock.start();
    manager.onStop();
    ASSERT_TRUE(zntest::waitFor([&] { return cancelFinished.count() > 0; }, 3000));
    const qint64 took = clock.elapsed();
    std::printf("stop in the query pause ended %lld ms after it came\n", took);

    EXPECT_LT(took, 1000);
    zntest::settle(200);
    EXPECT_EQ(requestsAfter(requestsAtStop), "DELETE /api/v5/cancel/J1");
    expectQuietEnd();
}

// The digest of a GiB input is taken in slices between which the worker's events run: a
// stop that comes meanwhile is not held up by it.
TEST_F(Cancel, StopDuringTheDigestOfAGibInputActsPromptly)
{
    ScriptedService service(server);
    const QString input = addDocument(QStringLiteral("large.bin"), QByteArray());
    QFile sparse(input);
    ASSERT_TRUE(sparse.open(QIODevice::ReadWrite));
    ASSERT_TRUE(sparse.resize(qint64(1) << 30));
    sparse.close();

    constexpr int stopAfterMs = 200;
    QElapsedTimer clock;
    qint64 stoppedAt = -1;
    QTimer::singleShot(stopAfterMs, &manager, [&] {
        stoppedAt = clock.elapsed();
        manager.onStop();
    });
    clock.start();
    start();
    ASSERT_TRUE(zntest::waitFor([&] { return cancelFinished.count() > 0; }, 20000));
    const qint64 late = stoppedAt - stopAfterMs;
    std::printf("stop during the digest came %lld ms late\n", late);

    EXPECT_LT(late, 500);
    zntest::settle(200);
    EXPECT_EQ(server.requestCount(), 0);
    EXPECT_EQ(cancelFinished.count(), 1);
    expectQuietEnd();
}

// A commit the budget gave up on is aborted: its late job is neither cancelled nor taken
// for the next task's, which runs as if the first had never been.
TEST_F(Cancel, RepliesOfATaskWhoseCancelHasEndedAreDropped)
{
    server.onSequence("POST", QStringLiteral("/api/v5/commit/convert"), {[] {
                          ScriptedResponse response = ScriptedResponse::json({{"jobid", "J-late"}});
                          response.delayMs = 800;
                          return response;
                      }()});
    ScriptedService service(server);
    addDocuments(1);
    manager.setCancelBudget(300);
    start();
    ASSERT_TRUE(server.waitForRequests(4));
    manager.onStop();
    ASSERT_TRUE(zntest::waitFor([&] { return cancelFinished.count() > 0; }));

    // Its commit goes to the service's own route.
    task.commitSuffix = QStringLiteral("again");
    start();
    ASSERT_TRUE(zntest::waitFor([&] { return finished() || !errors.isEmpty(); }));
    zntest::settle(1000);

    EXPECT_TRUE(finished()) << zntest::describe(firstError());
    EXPECT_TRUE(errors.isEmpty());
    EXPECT_EQ(cancelFinished.count(), 1);
    EXPECT_TRUE(requestsTo("DELETE", QStringLiteral("/api/v5/cancel")).isEmpty());
    EXPECT_EQ(output(0), ScriptedService::convert("document number 1"));
}

struct EndedCase
{
    const char* name;
    bool runTask;
    QByteArray method;  // a route that ends the task, if any
    QString path;
    ScriptedResponse reply;
    const char* cancels;
};

ZNTEST_PRINT_ROW_AS_ITS_NAME(EndedCase)

using StopAfterTheEnd = zntest::TableTest<CancelTest, EndedCase>;

// After an error the records stay where they were, and a stop still cancels them.
TEST_P(StopAfterTheEnd, CancelsOnlyWhatTheServiceStillHolds)
{
    const EndedCase& row = GetParam();
    if (!row.method.isEmpty())
        server.on(row.method, row.path, [row](const RecordedRequest&) { return row.reply; });
    ScriptedService service(server);
    if (row.runTask) {
        addDocuments(1);
        start();
        ASSERT_TRUE(waitForEnd());
    }
    const int errorsBefore = errors.count();
    const int before = server.requestCount();

    ASSERT_NO_FATAL_FAILURE(stopAndWait(1));

    EXPECT_EQ(cancelFinished.count(), 1);
    EXPECT_EQ(requestsAfter(before), row.cancels);
    EXPECT_EQ(errors.count(), errorsBefore);
    EXPECT_TRUE(probe.jobList().isEmpty());
    EXPECT_TRUE(probe.dataBlockQueue().isEmpty());
}

const EndedCase endedCases[] = {
    {"BeforeAnyTask", false, "", "", {}, ""},
    {"AfterFinish", true, "", "", {}, ""},
    {"AfterQueryError", true, "GET", "/api/v5/query/J1", ScriptedResponse::json({}, 500),
     "DELETE /api/v5/cancel/J1"},
    {"AfterBlockError", true, "POST", "/api/v5/upload/U1", ScriptedResponse::json({}, 500),
     "DELETE /api/v5/upload/U1"},
};

INSTANTIATE_TEST_SUITE_P(Engine, StopAfterTheEnd, ::testing::ValuesIn(endedCases),
                         zntest::RowName());

} // namespace
