/*
 * Runs conversion tasks through the loaded module's IZnTransferService against a service on
 * loopback and checks what lies on disk afterwards. A test first puts its own routes on the
 * server, then calls scriptService() for the rest, creates the module's service and starts a task
 * whose output path lies in a temporary directory. The server answers and records the range
 * requests while the observer records the callbacks, and the tests wait on these two to know how
 * far the task is. Then the output file, the leftover part files and the end calls are compared
 * with what the case expects.
 */
#include "support/QtPrinters.h"
#include "support/RecordedRequests.h"
#include "support/RecordingObserver.h"
#include "support/ScriptedService.h"
#include "support/StagingDirectory.h"
#include "support/TableRows.h"
#include "support/TestContent.h"
#include "support/TestServer.h"
#include "support/LoadedModule.h"
#include "support/Wait.h"

#include <zntransfer/IZnTransferService.h>
#include <zntransfer/orbCreateServiceInstance.h>

#include <gtest/gtest.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QLibrary>
#include <QTemporaryDir>

#include <atomic>
#include <cstdio>
#include <memory>

#if defined(Q_OS_UNIX)
#include <sys/stat.h>
#endif

// How a task ends at the host's files: whatever lay at an output path stays whole until the
// task's whole result is in, and a failed or stopped task leaves no part file behind.

namespace {

using zntest::RecordedRequest;
using zntest::RecordingObserver;
using zntest::ScriptedResponse;
using zntest::ScriptedService;
using zntest::TestServer;
using zntest::contentOf;
using zntest::settle;
using zntest::waitFor;

// 5 MiB, the length of a full range. With resultSize at 10486760 the ranges are 0-5242879,
// 5242880-10485759 and 10485760-10486759, the last one of 1000 bytes. The tests below count on
// three download requests, so a change to either constant has to keep that number.
constexpr qint64 chunk = 5242880;
// Three ranges: two whole chunks and a short last one.
constexpr qint64 resultSize = 2 * chunk + 1000;

// Bytes that differ from their neighbours, so a range at the wrong place shows.
QByteArray patterned(qint64 size)
{
    QByteArray bytes(int(size), Qt::Uninitialized);
    // The pattern repeats after 251 bytes, which does not divide the chunk: byte 0 is 0, but byte
    // 5242880 is 195 (5242880 % 251 = 243 and 243 * 7 % 251 = 195). Swapped ranges therefore give
    // other content.
    for (int i = 0; i < bytes.size(); ++i)
        bytes[i] = char((i * 7) % 251);
    return bytes;
}

// An answer a minute late, well past the 30 s a test waits for a task's end, so for the test it is
// no answer at all.
ScriptedResponse held()
{
    ScriptedResponse response = ScriptedResponse::json({});
    response.delayMs = 60000;
    return response;
}

// The range of the result a "bytes=first-last" request names, as a faithful service sends it.
ScriptedResponse rangeOf(const QByteArray& content, const RecordedRequest& request)
{
    // mid(6) drops "bytes=", so "bytes=5242880-10485759" gives the bounds 5242880 and 10485759 and
    // a body of 5242880 bytes. A last bound past the end is cut to the final byte: from 10485760
    // on, at most 1000 bytes are left.
    const QList<QByteArray> bounds = request.header("Range").mid(6).split('-');
    const qint64 first = bounds.value(0).toLongLong();
    const qint64 last = qMin<qint64>(bounds.value(1).toLongLong(), content.size() - 1);
    return ScriptedResponse::partial(content.mid(int(first), int(last - first + 1)), first,
                                     content.size());
}

#if defined(Q_OS_UNIX)
// Gives 0 when stat() fails, which none of the modes compared below equals. The mask drops the
// file type bits, so that a plain 0640 can be compared.
mode_t modeOf(const QString& path)
{
    struct stat status;
    return ::stat(QFile::encodeName(path).constData(), &status) == 0 ? status.st_mode & 07777 : 0;
}
#endif

// A host of the loaded module, a scripted conversion service on loopback whose one job names
// a result of three ranges, R1, and an output directory of the test's own.
class TaskEndTest : public ::testing::Test
{
protected:
    // Every job's result is R1 of three ranges; routes added before this call take
    // precedence over these.
    void scriptService()
    {
        // Takes a job of whatever number, so a second task on the same service also finds its job
        // finished.
        server.on("GET", QStringLiteral("/api/v5/query/J[0-9]+"), [](const RecordedRequest&) {
            const QJsonObject resultFile{{"fileid", "R1"}, {"size", resultSize}};
            const QJsonObject result{{"result_code", 0}, {"result_files", QJsonArray{resultFile}}};
            return ScriptedResponse::json({{"progress", 100}, {"result", result}});
        });
        service = std::make_unique<ScriptedService>(server);
    }

    std::unique_ptr<IZnTransferService> createService()
    {
        auto created = zntest::createModuleService(&observer);
        EXPECT_TRUE(created) << zntest::loadedModule().errorString().toStdString();
        return created;
    }

    ZnTransferTask task() const
    {
        ZnTransferTask task = zntest::scriptedServiceTask(server);
        task.files.append({input, outputPath});
        return task;
    }

    // The extra 200 ms after the first end call give a second end call or a late change to the
    // files time to show. It returns false when no end came within 30 s. Clear the observer's
    // calls before a second run, or the wait ends at once on the first run's end.
    bool runToTheEnd(IZnTransferService& transfer)
    {
        transfer.startTransferTask(task());
        const bool ended = waitFor([&] { return !observer.endCalls().isEmpty(); }, 30000);
        settle(200);
        return ended;
    }

    // The part files' names begin with a dot, so QDir leaves them out on Unix unless QDir::Hidden
    // is given, and the list would be empty whatever was left behind.
    QStringList partFiles() const
    {
        return QDir(outputDir.path()).entryList({QStringLiteral(".*.part")},
                                                 QDir::Files | QDir::Hidden | QDir::System);
    }

    int downloadCount() const { return zntest::requestsTo(server, "GET", "/api/v5/download/").size(); }

    // The order of these members matters. input and outputPath are initialised from the
    // directories above them, and service goes before the server it was given. The module's
    // service is a local of each test, so it is gone before the observer it reports to.
    TestServer server;
    std::unique_ptr<ScriptedService> service;
    QTemporaryDir inputDir;
    QTemporaryDir outputDir;
    const QString input = [this] {
        const QString path = inputDir.filePath(QStringLiteral("document.txt"));
        EXPECT_TRUE(zntest::writeFile(path, "the document"));
        return path;
    }();
    const QString outputPath = outputDir.filePath(QStringLiteral("result.pdf"));
    const QByteArray result = patterned(resultSize);
    const QByteArray oldOutput = QByteArray(9000, 'o');
    const zntest::StagingDirectory staging;
    RecordingObserver observer;
};

struct FailureRow
{
    const char* name;
    int failingRange;  // from 1; 0: the host cancels during the second range
};

ZNTEST_PRINT_ROW_AS_ITS_NAME(FailureRow)

using OutputKeptWhole = zntest::TableTest<TaskEndTest, FailureRow>;

TEST_P(OutputKeptWhole, AfterAFailureOrACancelAndNoPartFileIsLeft)
{
    const FailureRow& row = GetParam();
    // The handler stays with the server, which outlives the test's body, so it shares ownership of
    // the counter. The count starts at 1 with the first request; the values 0 and -1 therefore
    // match no range and switch that case off.
    auto ranges = std::make_shared<std::atomic<int>>(0);
    const int heldRange = row.failingRange == 0 ? 2 : -1;
    server.on("GET", QStringLiteral("/api/v5/download/J1/R1"),
              [this, row, ranges, heldRange](const RecordedRequest& request) {
                  const int range = ++*ranges;
                  if (range == heldRange)
                      return held();
                  if (range == row.failingRange)
                      return ScriptedResponse::json({{"msg", "storage down"}}, 500);
                  return rangeOf(result, request);
              });
    scriptService();
    ASSERT_TRUE(zntest::writeFile(outputPath, oldOutput));
    auto transfer = createService();

    transfer->startTransferTask(task());
    if (heldRange > 0) {
        // The cancel has to meet the second range in flight: the first range is already in, and
        // the second request has reached the server, which holds its answer back.
        ASSERT_TRUE(waitFor([&] { return downloadCount() >= heldRange; }, 30000));
        transfer->cancelTransferTask();
    }
    ASSERT_TRUE(waitFor([&] { return !observer.endCalls().isEmpty(); }, 30000));
    settle(200);

    ASSERT_EQ(observer.endCalls().size(), 1);
    EXPECT_EQ(observer.endCalls().at(0).method, row.failingRange == 0
                                                    ? QLatin1String("onTransferCancelFinished")
                                                    : QLatin1String("onTransferError"));
    const QByteArray kept = contentOf(outputPath);
    EXPECT_EQ(kept.size(), oldOutput.size());
    EXPECT_TRUE(kept == oldOutput) << "the output is not what it was";
    EXPECT_EQ(partFiles(), QStringList());
}

const FailureRow failureRows[] = {
    {"FailAtRange1", 1},
    {"FailAtRange2", 2},
    {"FailAtTheLastRange", 3},
    {"CancelDuringRange2", 0},
};

INSTANTIATE_TEST_SUITE_P(Module, OutputKeptWhole, ::testing::ValuesIn(failureRows), zntest::RowName());

using TaskEnd = TaskEndTest;

// While its ranges come in, the output path holds nothing; then the whole result at once.
TEST_F(TaskEnd, NewOutputAppearsOnlyComplete)
{
    auto seenBeforeTheEnd = std::make_shared<std::atomic<int>>(0);
    server.on("GET", QStringLiteral("/api/v5/download/J1/R1"),
              [this, seenBeforeTheEnd](const RecordedRequest& request) {
                  // Looked at once for each range request. By the second and third request earlier
                  // ranges have been delivered, so output written in place would be seen here.
                  if (QFile::exists(outputPath))
                      ++*seenBeforeTheEnd;
                  return rangeOf(result, request);
              });
    scriptService();
    auto transfer = createService();

    ASSERT_TRUE(runToTheEnd(*transfer));

    EXPECT_EQ(observer.endCalls().at(0).method, QLatin1String("onTransferProgress"));
    EXPECT_EQ(downloadCount(), 3);
    EXPECT_EQ(seenBeforeTheEnd->load(), 0);
    EXPECT_TRUE(contentOf(outputPath) == result);
    EXPECT_EQ(partFiles(), QStringList());
}

#if defined(Q_OS_UNIX)
TEST_F(TaskEnd, ReplacedOutputKeepsItsModeAndANewOneTakesTheUmasks)
{
    server.on("GET", QStringLiteral("/api/v5/download/J[0-9]+/R1"),
              [this](const RecordedRequest& request) { return rangeOf(result, request); });
    scriptService();
    ASSERT_TRUE(zntest::writeFile(outputPath, oldOutput));
    // 0604 gives others more than the group. A new file under umask 022 (0644) or 027 (0640) does
    // not get it, so the mode can only have come from the file that was replaced.
    ASSERT_EQ(::chmod(QFile::encodeName(outputPath).constData(), 0604), 0);
    auto transfer = createService();

    ASSERT_TRUE(runToTheEnd(*transfer));
    EXPECT_EQ(observer.endCalls().at(0).method, QLatin1String("onTransferProgress"));
    EXPECT_TRUE(contentOf(outputPath) == result);
    EXPECT_EQ(modeOf(outputPath), mode_t(0604));

    ASSERT_TRUE(QFile::remove(outputPath));
    observer.calls.clear();
    // The umask belongs to the whole process, so it is put back before the assertion that may
    // leave the test. A new file asks for 0666, and 0666 without 027 is 0640, the mode expected
    // below.
    const mode_t previousMask = ::umask(027);
    const bool ended = runToTheEnd(*transfer);
    ::umask(previousMask);
    ASSERT_TRUE(ended);
    EXPECT_EQ(observer.endCalls().at(0).method, QLatin1String("onTransferProgress"));
    EXPECT_TRUE(contentOf(outputPath) == result);
    EXPECT_EQ(modeOf(outputPath), mode_t(0640));
    EXPECT_EQ(partFiles(), QStringList());
}
#endif

// A service that answers neither the query nor the cancel: the stop's cancel waits on its
// budget, and deleting the service does not wait for it.
TEST_F(TaskEnd, DeleteAfterAStopReturnsWithinASecondAgainstASilentService)
{
    server.on("GET", QStringLiteral("/api/v5/query/J1"), [](const RecordedRequest&) { return held(); });
    server.on("DELETE", QStringLiteral("/api/v5/cancel/J1"), [](const RecordedRequest&) { return held(); });
    scriptService();
    ASSERT_TRUE(zntest::writeFile(outputPath, oldOutput));
    auto transfer = createService();
    transfer->startTransferTask(task());
    ASSERT_TRUE(waitFor([&] { return !zntest::requestsTo(server, "GET", "/api/v5/query/").isEmpty(); }));

    transfer->cancelTransferTask();
    // The clock starts only once the cancel request is at the server, so the deletion meets a
    // request that gets no answer for a minute. A destructor that waited for the answer would go
    // far past the 1000 ms allowed.
    ASSERT_TRUE(waitFor([&] { return !zntest::requestsTo(server, "DELETE", "/api/v5/cancel/").isEmpty(); }));
    QElapsedTimer clock;
    clock.start();
    transfer.reset();
    const qint64 took = clock.elapsed();
    std::printf("delete of the service took %lld ms after the stop\n", took);

    EXPECT_LT(took, 1000);
    // The cancel never completed, so the host is told of no end, neither before the deletion nor
    // by it.
    EXPECT_TRUE(observer.endCalls().isEmpty());
    EXPECT_TRUE(contentOf(outputPath) == oldOutput);
    EXPECT_EQ(partFiles(), QStringList());
    EXPECT_TRUE(staging.entries().isEmpty());
}

} // namespace
