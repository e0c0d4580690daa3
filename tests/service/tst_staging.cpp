/*
 * Runs whole transfer tasks against a scripted service on loopback and checks three things: how
 * each task ended, what came out beside the input, and what is left in the temporary directory.
 * Most tests share a fixture that holds the inputs, the watched directory and the server. A task
 * is started, its observer is polled until an end call is in, and only then are results compared.
 * The two-process test starts this same program again, with a disabled test as the child's body
 * and environment variables to carry the port, input and start time.
 */
#include "service/ZnExclusiveFileCopy.h"
#include "service/ZnTransferServiceImpl.h"
#include "support/QtPrinters.h"
#include "support/RecordedRequests.h"
#include "support/RecordingObserver.h"
#include "support/ScopedEnvironment.h"
#include "support/ScriptedService.h"
#include "support/TableRows.h"
#include "support/StagingDirectory.h"
#include "support/TestContent.h"
#include "support/TestServer.h"
#include "support/Wait.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>

#include <algorithm>
#include <cstdio>
#include <memory>

// Staged copies of tasks that start in the same second, of services in one process or of
// processes that share one temporary directory, and of a service that goes mid-task.

namespace {

using zntest::RecordedRequest;
using zntest::RecordingObserver;
using zntest::ScriptedResponse;
using zntest::ScriptedService;
using zntest::TestServer;
using zntest::contentOf;
using zntest::waitFor;

// A child process's task, handed over in its environment.
const char* const childPortVariable = "ZN_STAGING_CHILD_PORT";
const char* const childInputVariable = "ZN_STAGING_CHILD_INPUT";
const char* const childStartVariable = "ZN_STAGING_CHILD_START_MS";

ZnTransferTask taskFor(quint16 port, const QString& input)
{
    ZnTransferTask task;
    task.scheme = QStringLiteral("http");
    task.host = QStringLiteral("127.0.0.1");
    task.port = QString::number(port);
    task.accessKey = QStringLiteral("AK");
    task.secretKey = QStringLiteral("SK");
    task.commitSuffix = QStringLiteral("convert");
    task.storageType = QStringLiteral("ic");
    task.files.append({input, input + QStringLiteral(".out")});
    return task;
}

// Early in a second that has only just begun, so that what starts now starts within it.
qint64 startOfTheNextSecondMs()
{
    // At 12,345,678 ms this gives (12,345 + 1) * 1000 + 50 = 12,346,050. The result lies 51 to
    // 1050 ms ahead, depending on how far the current second has run.
    return (QDateTime::currentMSecsSinceEpoch() / 1000 + 1) * 1000 + 50;
}

void sleepUntil(qint64 epochMs)
{
    const qint64 wait = epochMs - QDateTime::currentMSecsSinceEpoch();
    // A moment already past gives a negative wait, which the cast to unsigned would turn into an
    // enormous sleep.
    if (wait > 0)
        QThread::msleep(static_cast<unsigned long>(wait));
}

// True only when there is exactly one end call and it is a progress report; an error, a second end
// or no end yet gives false.
bool endedWith100(const RecordingObserver& observer)
{
    const QList<zntest::ObserverCall> ends = observer.endCalls();
    return ends.size() == 1 && ends.first().method == QLatin1String("onTransferProgress");
}

class StagingTest : public ::testing::Test
{
protected:
    QString writeInput(const QString& name, const QByteArray& content)
    {
        // The name may hold a subdirectory, as "first/report.txt" does, so the parent path is made
        // first. The checks are EXPECT because GoogleTest's ASSERT needs a function that returns
        // void.
        const QString path = inputDir.filePath(name);
        EXPECT_TRUE(QDir().mkpath(QFileInfo(path).path()));
        EXPECT_TRUE(zntest::writeFile(path, content));
        return path;
    }

    QTemporaryDir inputDir;
    const zntest::StagingDirectory staging;
    // Declared before the service that is bound to it, so it is built first and destroyed last of
    // the two.
    TestServer server;
    ScriptedService service{server};
};

TEST_F(StagingTest, TwoServicesStartingInTheSameSecondBothConvert)
{
    // Same index, same suffix: copies named in the shared directory alone would collide.
    const ZnTransferTask first = taskFor(server.port(), writeInput("first/report.txt", "first one"));
    const ZnTransferTask second = taskFor(server.port(), writeInput("second/report.txt", "second"));
    RecordingObserver firstObserver;
    RecordingObserver secondObserver;
    ZnTransferServiceImpl firstService(&firstObserver);
    ZnTransferServiceImpl secondService(&secondObserver);

    // Both services exist by now, so only the two starts have to fit into the second.
    sleepUntil(startOfTheNextSecondMs());
    const qint64 second0 = QDateTime::currentSecsSinceEpoch();
    firstService.startTransferTask(first);
    secondService.startTransferTask(second);
    // Had the clock moved on to another second between the starts, the case under test would not
    // have occurred, so the test stops here.
    ASSERT_EQ(QDateTime::currentSecsSinceEpoch(), second0) << "both started in one second";
    // Looked at without waiting: each start must have made its directory by the time it returns.
    EXPECT_EQ(staging.entries().size(), 2) << "a directory of each task's own";

    ASSERT_TRUE(waitFor([&] {
        return !firstObserver.endCalls().isEmpty() && !secondObserver.endCalls().isEmpty();
    }));
    // endedWith100 counts the end calls, so it is asked only after a pause in which a stray second
    // one could still come in.
    zntest::settle();
    EXPECT_TRUE(endedWith100(firstObserver));
    EXPECT_TRUE(endedWith100(secondObserver));
    EXPECT_EQ(contentOf(first.files.at(0).second), ScriptedService::convert("first one"));
    EXPECT_EQ(contentOf(second.files.at(0).second), ScriptedService::convert("second"));
    EXPECT_TRUE(staging.entries().isEmpty());
}

TEST_F(StagingTest, ForeignFilesUnderTheSharedNamesDoNotStopATask)
{
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    QStringList planted;
    // Seven names, because the second in which the task will start is not known yet: with now at
    // 1000, they run from 999_0.txt to 1005_0.txt.
    for (qint64 seconds = now - 1; seconds <= now + 5; ++seconds) {
        planted.append(QStringLiteral("%1/%2_0.txt").arg(QDir::tempPath()).arg(seconds));
        ASSERT_TRUE(zntest::writeFile(planted.last(), "planted by somebody else"));
    }
    const ZnTransferTask task = taskFor(server.port(), writeInput("report.txt", "the report"));
    RecordingObserver observer;
    ZnTransferServiceImpl transfer(&observer);

    transfer.startTransferTask(task);

    ASSERT_TRUE(waitFor([&] { return !observer.endCalls().isEmpty(); }));
    EXPECT_TRUE(endedWith100(observer));
    EXPECT_EQ(contentOf(task.files.at(0).second), ScriptedService::convert("the report"));
    for (const QString& name : planted)
        EXPECT_EQ(contentOf(name), QByteArray("planted by somebody else"));
    // The planted files lie in the watched directory and stay there, so an equal count means the
    // task has left nothing of its own.
    EXPECT_EQ(staging.entries().size(), planted.size());
}

TEST_F(StagingTest, DestroyingTheServiceMidTaskRemovesItsCopies)
{
    // A service of its own that holds back the answer to the first block: the copy is
    // still being uploaded, so the task still needs it, when the service object goes.
    TestServer slowBlocks;
    ScriptedService blockHeldBack(slowBlocks);
    // Three seconds leave room for the checks between the block's arrival and the reset.
    blockHeldBack.delay(ScriptedService::Step::DataBlock, 3000);
    const QString input = writeInput("report.txt", "the report");
    RecordingObserver observer;
    auto transfer = std::make_unique<ZnTransferServiceImpl>(&observer);

    transfer->startTransferTask(taskFor(slowBlocks.port(), input));
    // Waiting for the block's request, not for a fixed time, makes sure that the upload has begun
    // before the service is destroyed.
    ASSERT_TRUE(waitFor([&] {
        return !zntest::requestsTo(slowBlocks, "POST", "/api/v5/upload/").isEmpty();
    }));
    ASSERT_TRUE(observer.endCalls().isEmpty()) << "the task is still running";
    ASSERT_EQ(staging.stagedFiles().size(), 1);
    // The observer is declared before the service and so outlives it. The directory is checked
    // straight afterwards, which means the copies must be gone when the destructor returns.
    transfer.reset();

    EXPECT_TRUE(staging.entries().isEmpty());
    EXPECT_EQ(contentOf(input), QByteArray("the report")) << "the host's input stays";
}

struct StagingWayRow
{
    const char* name;
    const char* firstWay;  // null: the file system's best
};

ZNTEST_PRINT_ROW_AS_ITS_NAME(StagingWayRow)

using StagingWayTest = zntest::TableTest<StagingTest, StagingWayRow>;

// Whichever way the copy is made, the service is told the document's own digest and gets
// its bytes, and the result is the document's.
TEST_P(StagingWayTest, TheServiceGetsTheDocumentAndItsDigest)
{
    // Set before the service is built and held until the test ends, so the whole task runs under
    // the row's choice.
    const zntest::ScopedEnvironment way(ZnExclusiveFileCopy::FIRST_WAY_VARIABLE,
                                        GetParam().firstWay ? QByteArray(GetParam().firstWay)
                                                            : QByteArray());
    // 2,097,485 bytes, an odd number, so the document does not divide into equal blocks of any
    // even size.
    QByteArray content(2 * 1024 * 1024 + 333, Qt::Uninitialized);
    // Byte 1 is 7919 >> 5 = 247 and byte 2 is 15838 >> 5 = 494, cut to 238. The product passes 32
    // bits well before the end; unsigned arithmetic wraps there by definition, where int would be
    // undefined.
    for (int i = 0; i < content.size(); ++i)
        content[i] = char((quint32(i) * 7919u) >> 5);
    const QString input = writeInput("document.bin", content);
    // The expected digest comes from a separate program, so a mistake in the service's own hashing
    // cannot hide in both values. Where md5sum cannot be started, the wait returns false and the
    // test stops.
    QProcess md5sum;
    md5sum.start(QStringLiteral("md5sum"), {input});
    ASSERT_TRUE(md5sum.waitForFinished(30000));
    // md5sum prints 32 hex digits, then the file's name.
    const QByteArray expectedMd5 = md5sum.readAllStandardOutput().left(32);
    const ZnTransferTask task = taskFor(server.port(), input);
    RecordingObserver observer;
    ZnTransferServiceImpl transfer(&observer);

    transfer.startTransferTask(task);

    ASSERT_TRUE(waitFor([&] { return !observer.endCalls().isEmpty(); }, 20000));
    EXPECT_TRUE(endedWith100(observer));
    QList<RecordedRequest> starts = zntest::requestsTo(server, "PUT", "/api/v5/upload");
    // Keeps the PUTs to exactly this path, leaving out those to longer paths beneath it; the one
    // that remains must carry the digest in its query.
    starts.erase(std::remove_if(starts.begin(), starts.end(),
                                [](const RecordedRequest& r) { return r.path != "/api/v5/upload"; }),
                 starts.end());
    ASSERT_EQ(starts.size(), 1);
    EXPECT_TRUE(starts.first().query.contains("md5=" + expectedMd5)) << starts.first().query.toStdString();
    // A plain comparison under EXPECT_TRUE keeps a failure from printing megabytes of both sides.
    EXPECT_TRUE(contentOf(task.files.at(0).second) == ScriptedService::convert(content));
    EXPECT_TRUE(staging.entries().isEmpty());
}

const StagingWayRow stagingWayRows[] = {
    {"ReadAndWritten", "read"},
    {"FileSystemsBest", nullptr},
};

INSTANTIATE_TEST_SUITE_P(Ways, StagingWayTest, ::testing::ValuesIn(stagingWayRows), zntest::RowName());

// Offsets travel as signed 32-bit numbers: such a document is refused before a byte of it
// is read, as a failed staging is, with a message that says why.
TEST_F(StagingTest, ADocumentOf2GiBIsRefusedBeforeAnythingIsStagedOrSent)
{
    const QString small = writeInput("small.txt", "fits");
    const QString large = writeInput("large.bin", QByteArray());
    QFile sparse(large);
    ASSERT_TRUE(sparse.open(QIODevice::ReadWrite));
    // 2^31 = 2,147,483,648 bytes, one more than a signed 32-bit number can hold. Resizing sets the
    // length without writing the content, so this is quick.
    ASSERT_TRUE(sparse.resize(qint64(1) << 31));
    sparse.close();
    // The document that fits comes first, so the test also shows that one oversized document stops
    // the whole task before its neighbour is staged.
    ZnTransferTask task = taskFor(server.port(), small);
    task.files.append({large, large + QStringLiteral(".out")});
    RecordingObserver observer;
    ZnTransferServiceImpl transfer(&observer);

    // The time is only printed; no check depends on it.
    QElapsedTimer clock;
    clock.start();
    transfer.startTransferTask(task);
    EXPECT_TRUE(staging.entries().isEmpty()) << "nothing is staged";

    ASSERT_TRUE(waitFor([&] { return !observer.endCalls().isEmpty(); }));
    std::printf("a 2 GiB document was refused after %lld ms\n", clock.elapsed());
    const zntest::ObserverCall end = observer.endCalls().first();
    ASSERT_EQ(end.method, QLatin1String("onTransferError"));
    // The count is checked before the arguments are read by position: error code, a text that must
    // be empty here, then the message.
    ASSERT_EQ(end.arguments.size(), 3);
    EXPECT_EQ(end.arguments.at(0).toInt(), int(StartUploadError));
    EXPECT_TRUE(end.arguments.at(1).toString().isEmpty());
    const QString message = end.arguments.at(2).toString();
    EXPECT_TRUE(message.contains(QLatin1String("large.bin")) && message.contains(QLatin1String("2 GiB")))
        << message.toStdString();
    // A request sent late would still be counted after this pause.
    zntest::settle();
    EXPECT_EQ(server.requestCount(), 0) << "nothing is sent";
    EXPECT_TRUE(staging.entries().isEmpty());
    EXPECT_FALSE(QFileInfo::exists(large + QStringLiteral(".out")));
}

// Runs in a child process only: one task against the parent's service, started at the
// moment the parent named, to its end. The exit status tells the parent how it ended.
TEST(StagingChild, DISABLED_ConvertsOneDocument)
{
    // The DISABLED_ prefix keeps this test out of ordinary runs; one that includes disabled tests
    // without the parent's variables stops here.
    ASSERT_TRUE(qEnvironmentVariableIsSet(childPortVariable));
    const auto port = quint16(qEnvironmentVariableIntValue(childPortVariable));
    const QString input = qEnvironmentVariable(childInputVariable);
    RecordingObserver observer;
    ZnTransferServiceImpl transfer(&observer);

    // The service is already built, so only the start itself is left for the agreed moment.
    sleepUntil(qEnvironmentVariable(childStartVariable).toLongLong());
    transfer.startTransferTask(taskFor(port, input));

    ASSERT_TRUE(waitFor([&] { return !observer.endCalls().isEmpty(); }, 20000));
    ASSERT_TRUE(endedWith100(observer)) << "ended with " << observer.endCalls().first().method.toStdString();
}

TEST_F(StagingTest, TwoProcessesSharingOneTemporaryDirectoryBothConvert)
{
    // Between 1051 and 2050 ms from now, the same moment for both children.
    const qint64 startMs = startOfTheNextSecondMs() + 1000;  // time for both to load
    const QStringList inputs = {writeInput("first/report.txt", "first one"),
                                writeInput("second/report.txt", "second")};
    QProcess children[2];
    for (int i = 0; i < 2; ++i) {
        // Starts from this process's own environment, so settings made here reach the child along
        // with the three variables.
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QString::fromLatin1(childPortVariable), QString::number(server.port()));
        environment.insert(QString::fromLatin1(childInputVariable), inputs.at(i));
        environment.insert(QString::fromLatin1(childStartVariable), QString::number(startMs));
        children[i].setProcessEnvironment(environment);
        // Puts the child's error output into the same stream, so the readAll below shows
        // everything when a child fails.
        children[i].setProcessChannelMode(QProcess::MergedChannels);
        children[i].start(QCoreApplication::applicationFilePath(),
                          {QStringLiteral("--gtest_also_run_disabled_tests"),
                           QStringLiteral("--gtest_filter=StagingChild.DISABLED_ConvertsOneDocument")});
    }

    // The children run side by side, so waiting for the first does not hold up the second. This
    // thread processes no events of its own meanwhile, so the server's answers to them cannot
    // depend on its event loop.
    for (QProcess& child : children) {
        ASSERT_TRUE(child.waitForFinished(30000));
        EXPECT_EQ(child.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(child.exitCode(), 0) << child.readAll().toStdString();
    }
    EXPECT_EQ(contentOf(inputs.at(0) + QStringLiteral(".out")), ScriptedService::convert("first one"));
    EXPECT_EQ(contentOf(inputs.at(1) + QStringLiteral(".out")), ScriptedService::convert("second"));
    EXPECT_EQ(zntest::requestsTo(server, "PUT", "/api/v5/upload").size(), 4)
        << "each child opened and closed its upload";
    EXPECT_TRUE(staging.entries().isEmpty());
}

} // namespace
