/*
 * Tests how a task polls its jobs until they finish and what the last reply leads to: a download,
 * an end without one, or an error. A scripted server answers the queries; each test adds its
 * documents, adjusts the task, starts it and waits for the end. It then compares the requests the
 * server recorded, the signals and the output file with what the row or test expects. Replies
 * scripted by a test are registered before ScriptedService is constructed, and task.files is used
 * only after addDocuments has filled it.
 */
#include "engine/EngineFixture.h"
#include "support/ScriptedService.h"
#include "support/TableRows.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QMutex>
#include <QMutexLocker>

#include <atomic>
#include <cstdio>
#include <string>
#include <vector>

using zntest::RecordedRequest;
using zntest::ScriptedResponse;
using zntest::ScriptedService;
using zntest::describe;
using zntest::partFilesIn;

namespace {

// Longer than the converted result it is compared with, so that the file's size alone tells the
// old output from a new one.
const QByteArray oldContent = "what the output file held before the task";

// progress(40) gives {"progress":40}. Such a body names no result, so at 100 it suits only tasks
// that finish without a download.
QByteArray progress(int value)
{
    return "{\"progress\":" + QByteArray::number(value) + '}';
}

ScriptedResponse reply(const QByteArray& body)
{
    ScriptedResponse response;
    response.body = body;
    return response;
}

// The job ids the queries went to, in order.
std::string queriedJobs(const QList<RecordedRequest>& queries)
{
    // Cuts the common prefix from each path, so "/api/v5/query/J1" becomes "J1", and joins the ids
    // with blanks into one string that a table row can spell out.
    QStringList jobs;
    for (const RecordedRequest& query : queries)
        jobs.append(QString::fromLatin1(query.path.mid(int(qstrlen("/api/v5/query/")))));
    return jobs.join(QLatin1Char(' ')).toStdString();
}

class QueryTest : public zntest::EngineTest
{
protected:
    // Call it after addDocuments, which supplies the path. A failed open ends only this helper,
    // not the test that called it, but still marks the test as failed.
    void writeOldOutput(int index)
    {
        QFile file(task.files.at(index).second);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(oldContent);
    }

    // Each query of the job gets the next body; the last one repeats.
    void scriptJob(const QString& jobId, const QList<QByteArray>& bodies)
    {
        QList<ScriptedResponse> replies;
        for (const QByteArray& body : bodies)
            replies.append(reply(body));
        server.onSequence("GET", QStringLiteral("/api/v5/query/") + jobId, replies);
    }

    std::vector<int> progressSignals() const
    {
        std::vector<int> values;
        for (const QList<QVariant>& arguments : jobProgress)
            values.push_back(arguments.at(0).toInt());
        return values;
    }
};

struct PassCase
{
    const char* name;
    // The outer index gives the job: the first list belongs to J1. Its size is also the number of
    // documents added.
    QList<QList<QByteArray>> repliesPerJob;  // for J1, J2, ...
    const char* queried;
    // The values signalled while jobs were still running; the pass in which the last job finishes
    // adds none.
    std::vector<int> progress;
};

ZNTEST_PRINT_ROW_AS_ITS_NAME(PassCase)

using QueryPasses = zntest::TableTest<QueryTest, PassCase>;

TEST_P(QueryPasses, PollsEveryJobUntilAllHaveFinished)
{
    const PassCase& row = GetParam();
    for (int i = 0; i < row.repliesPerJob.size(); ++i)
        scriptJob(QStringLiteral("J%1").arg(i + 1), row.repliesPerJob.at(i));
    ScriptedService service(server);
    addDocuments(row.repliesPerJob.size());
    // The scripted replies carry no result, which a task that downloads would treat as a failed
    // job. With this storage type the task ends once the last job has finished.
    task.storageType = QStringLiteral("kept");

    start();
    ASSERT_TRUE(waitForEnd());

    EXPECT_EQ(errors.count(), 0);
    EXPECT_EQ(stepNumbers(), (std::vector<int>{0, 2, 3, 4, 8}));
    EXPECT_EQ(queriedJobs(requestsTo("GET", QStringLiteral("/api/v5/query"))), row.queried);
    EXPECT_EQ(progressSignals(), row.progress);
    EXPECT_TRUE(probe.jobList().isEmpty());
}

// In SecondFinishesFirst, J1 runs at 10 and J2 finishes, so the poll starts again with J1 and goes
// on to J3, which reports 30. Then J1 finishes, J3 reports 35 and a last query finds it at 100.
// The single-job rows fix the limit: 99 still runs, 100 or more is finished, a negative value is
// passed on as it is, and a value that is missing or not a whole JSON number counts as 0.
const PassCase passCases[] = {
    {"OneJobTwoPasses", {{progress(10), progress(40), progress(100)}}, "J1 J1 J1", {10, 40}},
    // Only the last job of a pass is reported, once per pass.
    {"ThreeJobsRunning",
     {{progress(10), progress(100)}, {progress(20), progress(100)}, {progress(30), progress(100)}},
     "J1 J2 J3 J1 J2 J3", {30}},
    // A finished job sends the poll back to the front of the shortened list.
    {"SecondFinishesFirst",
     {{progress(10), progress(10), progress(100)}, {progress(100)},
      {progress(30), progress(35), progress(100)}},
     "J1 J2 J1 J3 J1 J3 J3", {30, 35}},
    {"NinetyNineIsRunning", {{progress(99), progress(100)}}, "J1 J1", {99}},
    {"HundredFiftyIsFinished", {{progress(150)}}, "J1", {}},
    {"NegativeIsRunning", {{progress(-5), progress(100)}}, "J1 J1", {-5}},
    {"MissingProgressIsZero", {{"{}", progress(100)}}, "J1 J1", {0}},
    {"BodyNotJsonIsZero", {{"progress=100", progress(100)}}, "J1 J1", {0}},
    {"ProgressAsTextIsZero", {{R"({"progress":"100"})", progress(100)}}, "J1 J1", {0}},
    {"FractionalProgressIsZero", {{R"({"progress":100.5})", progress(100)}}, "J1 J1", {0}},
};

INSTANTIATE_TEST_SUITE_P(Engine, QueryPasses, ::testing::ValuesIn(passCases), zntest::RowName());

using Query = QueryTest;

struct PauseCase
{
    const char* name;
    int firstPauseMs;
    int steadyPauseMs;
    // The least time between one query and the next, pass after pass.
    std::vector<qint64> leastGapsMs;
    // The first gap stays below this: a quick job is not kept waiting for the steady pause.
    qint64 firstGapBelowMs;
};

ZNTEST_PRINT_ROW_AS_ITS_NAME(PauseCase)

using QueryPauses = zntest::TableTest<QueryTest, PauseCase>;

// The server's handler notes when each query arrives, and the gaps between neighbouring arrivals
// stand for the pauses. Time is taken at the server, so a gap holds the pause and the exchange
// around it.
TEST_P(QueryPauses, WaitBetweenPassesAndBackOffToTheSteadyPause)
{
    const PauseCase& row = GetParam();
    // Guards arrivals, which the request handler fills and the test body reads.
    QMutex mutex;
    QElapsedTimer clock;
    clock.start();
    QList<qint64> arrivals;
    // Two gaps need three queries, so there is one pass more than there are gaps in the row.
    const int passes = int(row.leastGapsMs.size()) + 1;
    server.on("GET", QStringLiteral("/api/v5/query/J1"), [&](const RecordedRequest&) {
        QMutexLocker lock(&mutex);
        arrivals.append(clock.elapsed());
        // The arrival is already appended here, so with three passes the replies are 10, 20 and
        // then 100, which ends the polling.
        return reply(progress(arrivals.size() < passes ? 10 * arrivals.size() : 100));
    });
    ScriptedService service(server);
    addDocuments(1);
    task.storageType = QStringLiteral("kept");
    manager.setQueryPollBackoff(row.firstPauseMs, row.steadyPauseMs);

    start();
    ASSERT_TRUE(waitForEnd());

    EXPECT_TRUE(finished());
    QMutexLocker lock(&mutex);
    // Stops the test on a wrong count, since the loops below index arrivals and the row's gaps by
    // position.
    ASSERT_EQ(arrivals.size(), passes);
    QList<qint64> gaps;
    for (int pass = 1; pass < passes; ++pass)
        gaps.append(arrivals.at(pass) - arrivals.at(pass - 1));
    for (int gap = 0; gap < gaps.size(); ++gap) {
        std::printf("pause after pass %d: %lld ms\n", gap + 1, gaps.at(gap));
        // Only a lower bound, because a busy machine can stretch a pause but must not make it
        // shorter.
        EXPECT_GE(gaps.at(gap), row.leastGapsMs.at(size_t(gap))) << "after pass " << gap + 1;
    }
    EXPECT_LT(gaps.first(), row.firstGapBelowMs);
}

// Equal values keep the pause fixed. With 100 and 800 it doubles from 100 to 200, 400 and 800, and
// the fifth gap shows that it then stays at 800. The bound of 600 lies below that steady pause, so
// a task that began with it would fail.
const PauseCase pauseCases[] = {
    {"FixedPause", 200, 200, {200, 200}, 600},
    {"DoublesUpToTheSteadyPause", 100, 800, {100, 200, 400, 800, 800}, 600},
};

INSTANTIATE_TEST_SUITE_P(Engine, QueryPauses, ::testing::ValuesIn(pauseCases), zntest::RowName());

struct StorageCase
{
    const char* name;
    QString storageType;
};

ZNTEST_PRINT_ROW_AS_ITS_NAME(StorageCase)

using StorageType = zntest::TableTest<QueryTest, StorageCase>;

TEST_P(StorageType, OtherThanIcFinishesWithoutDownloadAndIgnoresTheResult)
{
    // The reply reports a failure with result code 3, which ends a downloading task with an error.
    // Here it must go unnoticed.
    scriptJob(QStringLiteral("J1"),
              {R"({"progress":100,"result":{"result_code":3,"err_code":"E3","msg":"failed"}})"});
    ScriptedService service(server);
    addDocuments(1);
    writeOldOutput(0);
    task.storageType = GetParam().storageType;

    start();
    ASSERT_TRUE(waitForEnd());
    // Leaves time after the end for a late request or error to show up, as the checks below are
    // mostly about things that must not happen.
    zntest::settle(100);

    EXPECT_EQ(errors.count(), 0);
    EXPECT_EQ(stepNumbers(), (std::vector<int>{0, 2, 3, 4, 8}));
    EXPECT_TRUE(requestsTo("GET", QStringLiteral("/api/v5/download")).isEmpty());
    EXPECT_TRUE(probe.downloadQueue().isEmpty());
    EXPECT_EQ(output(0), oldContent);
}

// The comparison is exact: neither a change of case nor a trailing blank is forgiven, so these
// values count as other types.
const StorageCase storageCases[] = {
    {"UpperCase", "IC"},
    {"Other", "other"},
    {"Empty", ""},
    {"WithBlank", "ic "},
};

INSTANTIATE_TEST_SUITE_P(Engine, StorageType, ::testing::ValuesIn(storageCases), zntest::RowName());

struct FailedJobCase
{
    const char* name;
    QByteArray reply;
    QString code;
    QString message;
};

ZNTEST_PRINT_ROW_AS_ITS_NAME(FailedJobCase)

using FailedJob = zntest::TableTest<QueryTest, FailedJobCase>;

// The storage type is left as the fixture sets it, so a finished job's result is examined before a
// download may start. The failure has to come at that point, while the output file still holds its
// old bytes.
TEST_P(FailedJob, EndsTheTaskBeforeTheOutputIsTouched)
{
    const FailedJobCase& row = GetParam();
    scriptJob(QStringLiteral("J1"), {row.reply});
    ScriptedService service(server);
    addDocuments(1);
    writeOldOutput(0);

    start();
    ASSERT_TRUE(waitForEnd());
    zntest::settle(100);

    EXPECT_EQ(describe(firstError()), describe({JobFailedError, row.code, row.message}));
    // One query only: a job reported as failed is neither polled again nor retried.
    EXPECT_EQ(requestsTo("GET", QStringLiteral("/api/v5/query")).size(), 1);
    EXPECT_TRUE(requestsTo("GET", QStringLiteral("/api/v5/download")).isEmpty());
    EXPECT_FALSE(stepSeen(DownloadStarted));
    EXPECT_TRUE(probe.jobList().isEmpty());
    EXPECT_EQ(output(0), oldContent);
}

// Each row has progress 100, so the job counts as finished and only its result decides. Success
// needs the number 0 as result code and a non-empty array of files; the text "0" is not enough.
// Code and message reach the error only when they are JSON strings, so 7 and [1] arrive as empty
// texts.
const FailedJobCase failedJobCases[] = {
    {"ResultMissing", R"({"progress":100})", "", ""},
    {"ResultNotAnObject", R"({"progress":100,"result":"done"})", "", ""},
    {"ResultEmpty", R"({"progress":100,"result":{}})", "", ""},
    {"ResultCodeThree",
     R"({"progress":100,"result":{"result_code":3,"err_code":"E_CONVERT","msg":"cannot convert"}})",
     "E_CONVERT", "cannot convert"},
    {"ResultCodeMissing", R"({"progress":100,"result":{"err_code":"E1","msg":"lost"}})", "E1", "lost"},
    {"ResultCodeAsText", R"({"progress":100,"result":{"result_code":"0","msg":"text"}})", "", "text"},
    {"ErrorTextsNotStrings", R"({"progress":100,"result":{"result_code":3,"err_code":7,"msg":[1]}})",
     "", ""},
    // Success that names no result would leave an empty file that looks converted.
    {"SuccessWithoutResultFiles", R"({"progress":100,"result":{"result_code":0}})", "", ""},
    {"SuccessWithEmptyResultFiles", R"({"progress":100,"result":{"result_code":0,"result_files":[]}})",
     "", ""},
    {"SuccessWithResultFilesNotAnArray",
     R"({"progress":100,"result":{"result_code":0,"result_files":{"fileid":"R1","size":4}}})", "", ""},
};

INSTANTIATE_TEST_SUITE_P(Engine, FailedJob, ::testing::ValuesIn(failedJobCases), zntest::RowName());

// Progress counts what is fetched, so it reaches the end of its band without a jump.
TEST_F(Query, RecordsEveryResultFileAndFetchesAndCountsOnlyTheFirst)
{
    // Its length equals the size the reply states for R1, so a single range brings the whole file.
    const QByteArray firstResult(100, 'r');
    scriptJob(QStringLiteral("J1"),
              {R"({"progress":100,"result":{"result_code":0,"result_files":[)"
               R"({"fileid":"R1","size":100},{"fileid":"R2","size":250}]}})"});
    server.on("GET", QStringLiteral("/api/v5/download/J1/R1"), [&](const RecordedRequest&) {
        return ScriptedResponse::partial(firstResult, 0, firstResult.size());
    });
    ScriptedService service(server);
    addDocuments(1);

    start();
    ASSERT_TRUE(waitForEnd());

    EXPECT_EQ(errors.count(), 0);
    EXPECT_TRUE(finished());
    // R2's 250 bytes are recorded but not added. A total of 350 would leave progress stuck at 100
    // of 350 when the only download is done.
    EXPECT_EQ(probe.resultBytesTotal(), 100);
    ASSERT_EQ(probe.records().size(), 1u);
    const QVector<ZnResultFile>& results = probe.records().front().resultFiles;
    ASSERT_EQ(results.size(), 2);
    EXPECT_EQ(results.at(0).fileId.toStdString(), "R1");
    EXPECT_EQ(results.at(1).fileId.toStdString(), "R2");
    EXPECT_EQ(results.at(1).size, 250);
    const QList<RecordedRequest> downloads = requestsTo("GET", QStringLiteral("/api/v5/download"));
    ASSERT_EQ(downloads.size(), 1);
    EXPECT_EQ(downloads.first().path.toStdString(), "/api/v5/download/J1/R1");
    // Both ends of an HTTP byte range are included, so 0-99 asks for exactly 100 bytes.
    EXPECT_EQ(downloads.first().header("Range").toStdString(), "bytes=0-99");
    ASSERT_EQ(downloadBytes.size(), 1);
    EXPECT_EQ(downloadBytes.first().at(0).toLongLong(), 100);
    EXPECT_EQ(downloadBytes.first().at(1).toLongLong(), 100);
    EXPECT_EQ(output(0), firstResult);
}

// The result goes into a part file beside the output, which keeps its old bytes until the
// whole result is in.
TEST_F(Query, FinishedJobLeavesTheOldOutputWholeWhileItsResultIsFetched)
{
    const QByteArray document = "document number 1";
    const QByteArray result = ScriptedService::convert(document);
    // Keeps the size check below meaningful: were both sizes equal, an output already replaced
    // would look untouched.
    ASSERT_LT(result.size(), oldContent.size());
    // Both values are set inside the request handler and read by the test body. The start value -1
    // can be neither a size nor a count, so a handler that never ran makes the checks fail.
    std::atomic<qint64> sizeAtDownload{-1};
    std::atomic<int> partFilesAtDownload{-1};
    // Spelled out here because the handler needs the path before addDocuments has set it; a later
    // assertion makes sure that both agree.
    const QString outputPath = dir.filePath(QStringLiteral("document1.txt.out"));
    server.on("GET", QStringLiteral("/api/v5/download/J1/R-J1"), [&](const RecordedRequest&) {
        // Looks at the disk at the moment the download is asked for: the output must have its old
        // size, and one part file must already lie beside it.
        sizeAtDownload = QFileInfo(outputPath).size();
        partFilesAtDownload = partFilesIn(dir.path()).size();
        return ScriptedResponse::partial(result, 0, result.size());
    });
    ScriptedService service(server);
    addDocuments(1);
    ASSERT_EQ(task.files.at(0).second, outputPath);
    writeOldOutput(0);

    start();
    ASSERT_TRUE(waitForEnd());

    EXPECT_TRUE(finished());
    EXPECT_EQ(sizeAtDownload.load(), oldContent.size());
    EXPECT_EQ(partFilesAtDownload.load(), 1);
    EXPECT_EQ(output(0), result);
    EXPECT_TRUE(partFilesIn(dir.path()).isEmpty());
}

struct OutputPathCase
{
    const char* name;
    const char* outputPath;  // inside the test's directory
};

ZNTEST_PRINT_ROW_AS_ITS_NAME(OutputPathCase)

using UnwritableOutput = zntest::TableTest<QueryTest, OutputPathCase>;

// The job itself succeeds, and the task fails only when it prepares the output. That happens after
// the single query and before a download request, so no result is fetched that could not be
// stored.
TEST_P(UnwritableOutput, EndsTheTaskWhenTheJobFinishes)
{
    ScriptedService service(server);
    addDocuments(1);
    ASSERT_TRUE(QDir(dir.path()).mkpath(QStringLiteral("folder")));
    // Replaces the path set by addDocuments, so it has to come after that call and before start.
    task.files[0].second = dir.filePath(QString::fromUtf8(GetParam().outputPath));

    start();
    ASSERT_TRUE(waitForEnd());
    zntest::settle(100);

    // Code and message are empty because the error arises locally and not from a reply of the
    // service.
    EXPECT_EQ(describe(firstError()), describe({OutputFileError, QString(), QString()}));
    EXPECT_EQ(requestsTo("GET", QStringLiteral("/api/v5/query")).size(), 1);
    EXPECT_TRUE(requestsTo("GET", QStringLiteral("/api/v5/download")).isEmpty());
    EXPECT_FALSE(stepSeen(DownloadStarted));
}

const OutputPathCase outputPathCases[] = {
    {"OutputIsAFolder", "folder"},
    {"FolderMissing", "missing/result.pdf"},
};

INSTANTIATE_TEST_SUITE_P(Engine, UnwritableOutput, ::testing::ValuesIn(outputPathCases),
                         zntest::RowName());

} // namespace
