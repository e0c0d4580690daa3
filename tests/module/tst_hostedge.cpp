/*
 * Runs transfer tasks through the loaded module against a scripted HTTP service on loopback and
 * judges them by what they leave behind: the observer's calls, the requests the server recorded,
 * the output files and the staging directory. The fixture owns the server, the directories and an
 * observer; a test scripts the service, creates the transfer service, starts tasks and waits for
 * calls or requests before it checks anything. Tests that expect an exact number of calls let
 * things settle after the wait, so that a surplus call shows up. Much of the coverage comes from
 * tables of rows, each run as a test of its own.
 */
#include "support/LoadedModule.h"
#include "support/QtPrinters.h"
#include "support/RecordedRequests.h"
#include "support/RecordingObserver.h"
#include "support/ScriptedService.h"
#include "support/StagingDirectory.h"
#include "support/TableRows.h"
#include "support/TestContent.h"
#include "support/TestServer.h"
#include "support/Wait.h"

#include <zntransfer/IZnTransferService.h>
#include <zntransfer/ZnTransferTaskError.h>

#include <gtest/gtest.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QLocalServer>
#include <QMessageAuthenticationCode>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <sys/stat.h>

#include <iostream>
#include <memory>

// The module at the host's edge, loaded as a host loads it: the paths a host passes, as a
// new user or an attacker would pass them; observers and services that go while a task
// runs; starts and stops in quick succession; service addresses and ids that must not
// change where a request goes.

namespace {

using zntest::ObserverCall;
using zntest::RecordedRequest;
using zntest::RecordingObserver;
using zntest::ScriptedResponse;
using zntest::ScriptedService;
using zntest::TestServer;
using zntest::contentOf;
using zntest::settle;
using zntest::waitFor;

// The host's thread never waits on a file: a start that refuses a path returns at once.
// The bound is generous; the figure is printed.
constexpr qint64 refusalBoundMs = 2000;
// A deleted service is gone within a second, whatever its service does.
constexpr qint64 deleteBoundMs = 1000;

// Fails if something already exists at the path, so a test must call it before anything else is
// written there.
bool makeFifo(const QString& path)
{
    return ::mkfifo(QFile::encodeName(path).constData(), 0600) == 0;
}

// Looks at the path itself and does not follow a link, so it tells whether the FIFO a test made is
// still the entry at that path.
bool isFifo(const QString& path)
{
    struct stat status = {};
    return ::lstat(QFile::encodeName(path).constData(), &status) == 0 && S_ISFIFO(status.st_mode);
}

// A query reply with progress but no result, which leaves the job unfinished. The delay keeps the
// query open for that long, which also limits how fast the next one can follow.
ScriptedResponse runningJob(int progress, int delayMs = 0)
{
    ScriptedResponse running = ScriptedResponse::json({{QStringLiteral("progress"), progress}});
    running.delayMs = delayMs;
    return running;
}

// A host of the loaded module with a scripted conversion service on loopback.
class HostEdgeTest : public ::testing::Test
{
protected:
    // Routes added before this call take precedence over the scripted service's.
    void scriptService(int blockSize = 4096)
    {
        // The scripted service keeps working on the server it is given here, so a test that
        // replaces the server has to do so before this call.
        service = std::make_unique<ScriptedService>(*server, blockSize);
    }

    // A failed load is recorded as a test failure but does not stop the test, since gtest's ASSERT
    // macros work only in functions that return void. The caller then holds a null pointer.
    std::unique_ptr<IZnTransferService> createService(QObject* observer)
    {
        auto created = zntest::createModuleService(observer);
        EXPECT_TRUE(created) << zntest::loadedModule().errorString().toStdString();
        return created;
    }

    // Returns the path even when the write failed; the failure is already recorded by then.
    QString writeInput(const QString& name, const QByteArray& content)
    {
        const QString path = inputDir.filePath(name);
        EXPECT_TRUE(zntest::writeFile(path, content));
        return path;
    }

    QString outputPath(const QString& name) const { return outputDir.filePath(name); }

    // Each output is named after its input's file name: "a.txt" goes to "a.txt.out" in the output
    // directory. Inputs of the same name from different directories would therefore share an
    // output. The server's address is read here, so the server must be the final one by now.
    ZnTransferTask taskFor(const QStringList& inputs) const
    {
        ZnTransferTask task = zntest::scriptedServiceTask(*server);
        for (const QString& input : inputs)
            task.files.append({input, outputPath(QFileInfo(input).fileName() + QStringLiteral(".out"))});
        return task;
    }

    QList<RecordedRequest> requestsTo(const QByteArray& method, const QByteArray& pathPrefix) const
    {
        return zntest::requestsTo(*server, method, pathPrefix);
    }

    // Tests use this to reach a given phase of a task before they act. It returns false if no such
    // request arrives in time.
    bool waitForRequestTo(const QByteArray& method, const QByteArray& pathPrefix) const
    {
        return waitFor([&] { return !requestsTo(method, pathPrefix).isEmpty(); });
    }

    // Index of the first recorded request that matches, or -1.
    int firstIndexOf(const std::function<bool(const RecordedRequest&)>& matches) const
    {
        // One copy of the list serves the whole search, because the server may record further
        // requests meanwhile. Indices from separate searches can still be compared as long as the
        // list only grows at its end.
        const QList<RecordedRequest> all = server->requests();
        for (int i = 0; i < all.size(); ++i)
            if (matches(all.at(i)))
                return i;
        return -1;
    }

    // The path is compared whole: the blocks and the end of an upload go to longer paths that
    // begin the same way, such as /api/v5/upload/U1.
    static bool isStartUpload(const RecordedRequest& r)
    {
        return r.method == "PUT" && r.path == "/api/v5/upload";
    }

    // Index of the start of the upload of this document, or -1.
    int startUploadOf(const QByteArray& document) const
    {
        // The start of an upload carries the document's MD5 in its query, which tells the uploads
        // of different documents apart. Two documents with the same content would not be
        // distinguished.
        const QByteArray md5 = zntest::md5Of(document).toLatin1();
        return firstIndexOf([&](const RecordedRequest& r) {
            return isStartUpload(r) && r.query.contains("md5=" + md5);
        });
    }

    // Index of the last recorded request that matches, or -1.
    int lastIndexOf(const std::function<bool(const RecordedRequest&)>& matches) const
    {
        const QList<RecordedRequest> all = server->requests();
        for (int i = all.size() - 1; i >= 0; --i)
            if (matches(all.at(i)))
                return i;
        return -1;
    }

    // Keeps the order of the calls, so one comparison with a list checks how many tasks ended, how
    // each ended and which came first.
    QStringList endMethods(const RecordingObserver& who) const
    {
        QStringList methods;
        for (const ObserverCall& call : who.endCalls())
            methods.append(call.method);
        return methods;
    }

    QTemporaryDir inputDir;
    QTemporaryDir outputDir;
    const zntest::StagingDirectory staging;
    // Declared before the service that is built on it, so it is destroyed after that service. The
    // transfer service is a local of each test and goes before all of these, the observer
    // included.
    std::unique_ptr<TestServer> server = std::make_unique<TestServer>();
    std::unique_ptr<ScriptedService> service;
    RecordingObserver observer;
};

// A task that succeeds has no end call of its own: its last progress call is its end. In a list of
// end methods this name therefore means success.
const QString progressMethod = QStringLiteral("onTransferProgress");
const QString errorMethod = QStringLiteral("onTransferError");
const QString cancelMethod = QStringLiteral("onTransferCancelFinished");

// --- Outputs refused before anything is sent ---------------------------------------------

enum class OutputCase {
    Fifo,
    Device,
    Directory,
    MissingDirectory,
    UnderARegularFile,
    // From here on the second output is the first one again under some spelling. Each path would
    // be accepted alone; only comparing the files they lead to shows the clash.
    SameTwice,
    SameViaDotDot,
    SameViaLinkedDirectory,
    SameViaLinkedFile,
};

struct OutputRow
{
    const char* name;
    OutputCase outputs;
};

// Without a printer gtest shows a parameter as raw bytes, which here would include a pointer that
// can differ from run to run.
ZNTEST_PRINT_ROW_AS_ITS_NAME(OutputRow)

using OutputRefusals = zntest::TableTest<HostEdgeTest, OutputRow>;

// The first output is a good one that already holds a result, and only the second is at fault. The
// test thus also shows that a refusal leaves the good output's old content in place.
TEST_P(OutputRefusals, AreAnOutputFileErrorBeforeAnythingIsSent)
{
    scriptService();
    ZnTransferTask task = taskFor({writeInput("a.txt", "alpha"), writeInput("b.txt", "beta")});
    const QString first = task.files.at(0).second;
    ASSERT_TRUE(zntest::writeFile(first, "previous result"));
    // A reference into the task: the cases below either put something at this path or assign
    // another path, and both change what the task is started with.
    QString& second = task.files[1].second;
    switch (GetParam().outputs) {
    case OutputCase::Fifo:
        ASSERT_TRUE(makeFifo(second));
        break;
    case OutputCase::Device:
        second = QStringLiteral("/dev/null");
        break;
    case OutputCase::Directory:
        ASSERT_TRUE(QDir().mkdir(second));
        break;
    case OutputCase::MissingDirectory:
        second = outputPath(QStringLiteral("missing/b.txt.out"));
        break;
    case OutputCase::UnderARegularFile:
        // The first output exists as a regular file, so a path that continues below it,
        // a.txt.out/b.txt.out, cannot be opened.
        second = first + QStringLiteral("/b.txt.out");
        break;
    case OutputCase::SameTwice:
        second = first;
        break;
    case OutputCase::SameViaDotDot:
        // The directory has to exist, or the file system could not resolve "sub/.." and the path
        // would fail for being missing instead of for being the same file.
        ASSERT_TRUE(QDir().mkdir(outputPath(QStringLiteral("sub"))));
        second = outputPath(QStringLiteral("sub/../a.txt.out"));
        break;
    case OutputCase::SameViaLinkedDirectory:
        // The link stands in the input directory and leads to the output directory, so
        // linked/a.txt.out is the first output although the two paths have different parents.
        ASSERT_TRUE(QFile::link(outputDir.path(), inputDir.filePath(QStringLiteral("linked"))));
        second = inputDir.filePath(QStringLiteral("linked/a.txt.out"));
        break;
    case OutputCase::SameViaLinkedFile:
        // The link's target was written above, so this is a link to an existing file. The two
        // names differ even within one directory, and only following the link reveals the clash.
        ASSERT_TRUE(QFile::link(first, outputPath(QStringLiteral("link.out"))));
        second = outputPath(QStringLiteral("link.out"));
        break;
    }
    auto transfer = createService(&observer);

    // Only the start call is timed, not the report that follows. Opening a FIFO for writing can
    // block until somebody reads from it, and a start that did so would hang here.
    QElapsedTimer clock;
    clock.start();
    transfer->startTransferTask(task);
    const qint64 startMs = clock.elapsed();
    std::cout << "start refused its outputs in " << startMs << " ms\n";

    EXPECT_LT(startMs, refusalBoundMs);
    // Waiting for the first call and then settling makes the count below meaningful: a second
    // report that came a little later would be counted as well.
    ASSERT_TRUE(waitFor([&] { return !observer.calls.isEmpty(); }));
    settle();
    ASSERT_EQ(observer.calls.size(), 1);
    EXPECT_EQ(observer.calls.at(0).method, errorMethod);
    EXPECT_EQ(observer.calls.at(0).arguments.at(0).toInt(), int(OutputFileError));
    EXPECT_EQ(server->requestCount(), 0) << "nothing is sent";
    EXPECT_TRUE(staging.entries().isEmpty()) << "nothing is staged";
    EXPECT_EQ(contentOf(first), QByteArray("previous result"));
    // Writing a result by renaming a finished file onto the path would replace the FIFO, so its
    // type is checked, not just its presence.
    if (GetParam().outputs == OutputCase::Fifo) {
        EXPECT_TRUE(isFifo(second));
    }
}

const OutputRow outputRows[] = {
    {"output_is_a_fifo", OutputCase::Fifo},
    {"output_is_a_device", OutputCase::Device},
    {"output_is_a_directory", OutputCase::Directory},
    {"output_in_a_missing_directory", OutputCase::MissingDirectory},
    {"output_under_a_regular_file", OutputCase::UnderARegularFile},
    {"same_output_twice", OutputCase::SameTwice},
    {"same_output_via_dot_dot", OutputCase::SameViaDotDot},
    {"same_output_via_a_linked_directory", OutputCase::SameViaLinkedDirectory},
    {"same_output_via_a_linked_file", OutputCase::SameViaLinkedFile},
};

INSTANTIATE_TEST_SUITE_P(Outputs, OutputRefusals, ::testing::ValuesIn(outputRows), zntest::RowName());

// --- Inputs that are no regular file -----------------------------------------------------

enum class InputCase { Fifo, LinkToAFifo, DevZero, Directory, Socket };

struct InputRow
{
    const char* name;
    InputCase input;
};

ZNTEST_PRINT_ROW_AS_ITS_NAME(InputRow)

using InputRefusals = zntest::TableTest<HostEdgeTest, InputRow>;

// The good input comes first in the task, so its copy may already be staged when the special one
// is refused. The checks at the end cover that copy as well as the original.
TEST_P(InputRefusals, AreRefusedAtOnceLikeAMissingInput)
{
    scriptService();
    QString special = inputDir.filePath(QStringLiteral("special.txt"));
    // Lives until the end of the test, because closing the server removes the socket's file and
    // the input would then merely be missing.
    QLocalServer socketServer;
    switch (GetParam().input) {
    case InputCase::Fifo:
        ASSERT_TRUE(makeFifo(special));
        break;
    case InputCase::LinkToAFifo:
        ASSERT_TRUE(makeFifo(inputDir.filePath(QStringLiteral("fifo"))));
        // The input is a link, so what it really is shows only when the link is followed.
        ASSERT_TRUE(QFile::link(inputDir.filePath(QStringLiteral("fifo")), special));
        break;
    case InputCase::DevZero:
        // Reading this device never reaches an end, so a start that tried to copy it would not
        // return.
        special = QStringLiteral("/dev/zero");
        break;
    case InputCase::Directory:
        ASSERT_TRUE(QDir().mkdir(special));
        break;
    case InputCase::Socket:
        ASSERT_TRUE(socketServer.listen(special)) << socketServer.errorString().toStdString();
        break;
    }
    const QString good = writeInput("good.txt", "good");
    auto transfer = createService(&observer);

    QElapsedTimer clock;
    clock.start();
    transfer->startTransferTask(taskFor({good, special}));
    const qint64 startMs = clock.elapsed();
    std::cout << "start refused its input in " << startMs << " ms\n";

    EXPECT_LT(startMs, refusalBoundMs);
    ASSERT_TRUE(waitFor([&] { return !observer.calls.isEmpty(); }));
    settle();
    ASSERT_EQ(observer.calls.size(), 1);
    EXPECT_EQ(observer.calls.at(0).method, errorMethod);
    // The whole argument list is compared: the error code and two empty strings, with no detail
    // about the refused path.
    EXPECT_EQ(observer.calls.at(0).arguments, (QVariantList{int(StartUploadError), QString(), QString()}));
    EXPECT_EQ(server->requestCount(), 0);
    EXPECT_TRUE(staging.entries().isEmpty()) << "the good input's copy is removed again";
    EXPECT_EQ(contentOf(good), QByteArray("good"));
}

const InputRow inputRows[] = {
    {"input_is_a_fifo", InputCase::Fifo},
    {"input_is_a_link_to_a_fifo", InputCase::LinkToAFifo},
    {"input_is_dev_zero", InputCase::DevZero},
    {"input_is_a_directory", InputCase::Directory},
    {"input_is_a_socket", InputCase::Socket},
};

INSTANTIATE_TEST_SUITE_P(Inputs, InputRefusals, ::testing::ValuesIn(inputRows), zntest::RowName());

// --- An observer deleted while its task runs ---------------------------------------------

struct PhaseRow
{
    const char* name;
    // The step whose reply is held back. It must belong to the same phase as the method and path
    // below, or the observer would be deleted while some other request is out.
    ScriptedService::Step step;
    QByteArray method;
    QByteArray pathPrefix;
};

ZNTEST_PRINT_ROW_AS_ITS_NAME(PhaseRow)

using ObserverDeleted = zntest::TableTest<HostEdgeTest, PhaseRow>;

// With its observer gone the first task has nobody to report to, so its end is read from the files
// it leaves. A second task with a living observer then shows that the service is still usable.
TEST_P(ObserverDeleted, MidTaskNothingCrashesAndTheTaskStillEnds)
{
    const PhaseRow& row = GetParam();
    scriptService(4096);
    // The phase's replies come late, so the observer goes while its request is out.
    service->delay(row.step, 300);
    // With blocks of 4096 bytes this makes three: 4096, 4096 and 1808. In the upload row the
    // observer goes while the first of them is unanswered, so more of the upload is still to come.
    const QByteArray document = zntest::patterned(10000);
    const ZnTransferTask task = taskFor({writeInput("a.txt", document)});
    auto* doomed = new RecordingObserver;
    auto transfer = createService(doomed);

    transfer->startTransferTask(task);
    // The request is recorded while its reply is still held back, which leaves the delay as the
    // window for the deletion.
    ASSERT_TRUE(waitForRequestTo(row.method, row.pathPrefix));
    delete doomed;

    // Both conditions are needed: the output may be complete a moment before the staged copies are
    // removed.
    ASSERT_TRUE(waitFor([&] {
        return contentOf(task.files.at(0).second) == ScriptedService::convert(document)
               && staging.entries().isEmpty();
    })) << "the task runs to its end and removes its copies";
    // The service goes on: a task with an observer of the host's gets its end.
    transfer->setObserver(&observer);
    // The new observer was set only after the first task had ended, so the single end call
    // expected below belongs to the second task.
    service->delay(row.step, 0);
    const ZnTransferTask next = taskFor({writeInput("b.txt", "next one")});
    transfer->startTransferTask(next);
    ASSERT_TRUE(waitFor([&] { return !observer.endCalls().isEmpty(); }));
    EXPECT_EQ(endMethods(observer), QStringList{progressMethod});
    EXPECT_EQ(contentOf(next.files.at(0).second), ScriptedService::convert("next one"));
}

// The method and the trailing slash pick out the phase. "POST" with "/api/v5/upload/" matches a
// data block, but neither the start of the upload nor its end, which are both PUT requests.
const PhaseRow phaseRows[] = {
    {"upload", ScriptedService::Step::DataBlock, "POST", "/api/v5/upload/"},
    {"commit", ScriptedService::Step::Commit, "POST", "/api/v5/commit/"},
    {"query", ScriptedService::Step::Query, "GET", "/api/v5/query/"},
    {"download", ScriptedService::Step::Download, "GET", "/api/v5/download/"},
};

INSTANTIATE_TEST_SUITE_P(Phases, ObserverDeleted, ::testing::ValuesIn(phaseRows), zntest::RowName());

// --- Starts and stops in quick succession ------------------------------------------------

// The first task's job J1 runs for as long as it is queried; everything else is scripted.
class SuccessionTest : public HostEdgeTest
{
protected:
    // The route for J1 has to be added before the scripted service's own routes to win over them.
    // Only the first job is kept running; the second task's job has another id and finishes
    // normally.
    SuccessionTest()
    {
        server->on("GET", QStringLiteral("/api/v5/query/J1"),
                   [](const RecordedRequest&) { return runningJob(10, 200); });
        scriptService();
    }

    // These initializers run after the base fixture is built and before the constructor's body, so
    // the server and the directories they use already exist.
    const ZnTransferTask first = taskFor({writeInput("first.txt", "first document")});
    const ZnTransferTask second = taskFor({writeInput("second.txt", "second document")});
};

// The start comes while the cancel is still under way, so it has to be held. The calls must arrive
// in that order too: the first task's cancel, then the second task's success.
TEST_F(SuccessionTest, StartRightAfterAStopRunsOnceTheCancelHasFinished)
{
    auto transfer = createService(&observer);
    transfer->startTransferTask(first);
    ASSERT_TRUE(waitForRequestTo("GET", "/api/v5/query/J1"));

    transfer->cancelTransferTask();
    transfer->startTransferTask(second);

    ASSERT_TRUE(waitFor([&] { return observer.endCalls().size() == 2; }));
    settle();
    EXPECT_EQ(endMethods(observer), (QStringList{cancelMethod, progressMethod}));
    EXPECT_EQ(contentOf(second.files.at(0).second), ScriptedService::convert("second document"));
    EXPECT_FALSE(QFile::exists(first.files.at(0).second));
    // At the service: the cancel names the first task's job alone, and the second task
    // began only after it.
    const QList<RecordedRequest> cancels = requestsTo("DELETE", "/api/v5/");
    // Without this check an empty list would let the loop below pass without testing anything.
    ASSERT_FALSE(cancels.isEmpty());
    for (const RecordedRequest& cancel : cancels)
        EXPECT_EQ(cancel.path, QByteArray("/api/v5/cancel/J1")) << zntest::requestLine(cancel);
    const int lastCancel = lastIndexOf([](const RecordedRequest& r) { return r.method == "DELETE"; });
    // At least one cancel was found, so its index is 0 or more. An upload that never started gives
    // -1 and fails this comparison as well.
    EXPECT_GT(startUploadOf("second document"), lastCancel) << zntest::requestLines(server->requests());
    EXPECT_TRUE(staging.entries().isEmpty());
}

// Here the second start comes before the cancel, the reverse of the test above, and so falls under
// it. Each of the two tasks reports its own cancel.
TEST_F(SuccessionTest, CancelStopsTheRunningTaskAndTheStartHeldBehindIt)
{
    auto transfer = createService(&observer);
    transfer->startTransferTask(first);
    ASSERT_TRUE(waitForRequestTo("GET", "/api/v5/query/J1"));
    transfer->startTransferTask(second);
    // One copy for the running task's input and one for the held task's.
    EXPECT_EQ(staging.entries().size(), 2) << "the held start's inputs are staged at once";

    transfer->cancelTransferTask();

    ASSERT_TRUE(waitFor([&] { return observer.endCalls().size() == 2; }));
    settle();
    EXPECT_EQ(endMethods(observer), (QStringList{cancelMethod, cancelMethod}));
    EXPECT_EQ(startUploadOf("second document"), -1) << "the held task never reached the service";
    EXPECT_TRUE(staging.entries().isEmpty());
}

// The running task keeps being queried and would not end by itself, so the held start is certainly
// still waiting when the service is deleted.
TEST_F(SuccessionTest, DeletingTheServiceDropsItsHeldStartAndItsCopies)
{
    auto transfer = createService(&observer);
    transfer->startTransferTask(first);
    ASSERT_TRUE(waitForRequestTo("GET", "/api/v5/query/J1"));
    transfer->startTransferTask(second);
    ASSERT_EQ(staging.entries().size(), 2);

    QElapsedTimer clock;
    clock.start();
    // Destroys the service while its observer is still alive, so any call it made during or after
    // its end would be recorded.
    transfer.reset();
    const qint64 deleteMs = clock.elapsed();
    std::cout << "service with a held start deleted in " << deleteMs << " ms\n";

    EXPECT_LT(deleteMs, deleteBoundMs);
    // Checked without a wait: the copies must be gone by the time the deletion returns.
    EXPECT_TRUE(staging.entries().isEmpty());
    settle();
    EXPECT_TRUE(observer.endCalls().isEmpty()) << "deleting a service notifies nobody";
    EXPECT_EQ(startUploadOf("second document"), -1);
}

TEST_F(HostEdgeTest, TwoStartsInARowRunOneAfterTheOtherEachToItsEnd)
{
    // Blocks of 4 bytes split the 14 bytes of the first document into four requests (4, 4, 4 and
    // 2), which spreads each upload over several exchanges.
    scriptService(4);
    const ZnTransferTask first = taskFor({writeInput("first.txt", "first document")});
    const ZnTransferTask second = taskFor({writeInput("second.txt", "second document")});
    auto transfer = createService(&observer);

    transfer->startTransferTask(first);
    transfer->startTransferTask(second);

    ASSERT_TRUE(waitFor([&] { return observer.endCalls().size() == 2; }));
    settle();
    EXPECT_EQ(endMethods(observer), (QStringList{progressMethod, progressMethod}));
    EXPECT_EQ(contentOf(first.files.at(0).second), ScriptedService::convert("first document"));
    EXPECT_EQ(contentOf(second.files.at(0).second), ScriptedService::convert("second document"));
    // The second task's first request comes after the first task's last one.
    const int firstTaskDownload = lastIndexOf([](const RecordedRequest& r) {
        // J1 is the job of the task that was started first. The second task's downloads go under
        // another job id and do not match.
        return r.path.startsWith("/api/v5/download/J1/");
    });
    // If no download were found the index would be -1, and the comparison below would hold for an
    // upload at any position.
    ASSERT_GE(firstTaskDownload, 0);
    EXPECT_GT(startUploadOf("second document"), firstTaskDownload)
        << zntest::requestLines(server->requests());
    EXPECT_TRUE(staging.entries().isEmpty());
}

TEST_F(HostEdgeTest, StartFromInsideTheObserversEndRuns)
{
    scriptService();
    const ZnTransferTask first = taskFor({writeInput("first.txt", "first document")});
    const ZnTransferTask second = taskFor({writeInput("second.txt", "second document")});
    auto transfer = createService(&observer);
    // Runs inside the observer's call, so the service is asked for a new task while it is still
    // reporting the end of the old one. The count limits this to the first end; without it the
    // second task's end would start yet another task.
    observer.afterCall = [&](const ObserverCall& call) {
        if (call.endsTask() && observer.endCalls().size() == 1)
            transfer->startTransferTask(second);
    };

    transfer->startTransferTask(first);

    ASSERT_TRUE(waitFor([&] { return observer.endCalls().size() == 2; }));
    settle();
    // The function refers to locals of this test, while the observer belongs to the fixture and
    // outlives them.
    observer.afterCall = nullptr;
    EXPECT_EQ(endMethods(observer), (QStringList{progressMethod, progressMethod}));
    EXPECT_EQ(contentOf(second.files.at(0).second), ScriptedService::convert("second document"));
}

// --- A bounded delete --------------------------------------------------------------------

struct SilentRow
{
    const char* name;
    // True if a cancel is waiting for its reply when the service is deleted, false if it is a
    // query.
    bool stopFirst;
};

ZNTEST_PRINT_ROW_AS_ITS_NAME(SilentRow)

using SilentService = zntest::TableTest<HostEdgeTest, SilentRow>;

TEST_P(SilentService, DeletingTheServiceReturnsWithinASecond)
{
    scriptService();
    // The service takes every query and cancel and never answers.
    service->delay(ScriptedService::Step::Query, 60000);
    // Sixty seconds against a bound of one: a deletion that waited for either reply would miss the
    // bound by far.
    service->delay(ScriptedService::Step::Cancel, 60000);
    auto transfer = createService(&observer);
    transfer->startTransferTask(taskFor({writeInput("a.txt", "alpha")}));
    ASSERT_TRUE(waitForRequestTo("GET", "/api/v5/query/"));
    if (GetParam().stopFirst) {
        transfer->cancelTransferTask();
        // Makes sure the cancel is really out before the service goes; otherwise the deletion
        // could come before it was sent.
        ASSERT_TRUE(waitForRequestTo("DELETE", "/api/v5/cancel/"));
    }

    QElapsedTimer clock;
    clock.start();
    transfer.reset();
    const qint64 deleteMs = clock.elapsed();
    std::cout << "service deleted in " << deleteMs << " ms\n";

    EXPECT_LT(deleteMs, deleteBoundMs);
    EXPECT_TRUE(staging.entries().isEmpty());
}

const SilentRow silentRows[] = {
    {"after_a_stop", true},
    {"mid_task", false},
};

INSTANTIATE_TEST_SUITE_P(Deletes, SilentService, ::testing::ValuesIn(silentRows), zntest::RowName());

// --- Where requests go -------------------------------------------------------------------

TEST_F(HostEdgeTest, ServiceOnTheIpv6LoopbackIsReached)
{
    // No scripted service exists yet, so nothing refers to the server that is replaced here. The
    // routes and the task's address are both taken from the new one.
    server = std::make_unique<TestServer>(TestServer::Tls::None, TestServer::Loopback::IPv6);
    scriptService();
    const ZnTransferTask task = taskFor({writeInput("a.txt", "alpha")});
    // Confirms that the task really uses IPv6. The host is given without brackets, while a URL
    // needs them around such an address.
    ASSERT_EQ(task.host, QStringLiteral("::1"));
    auto transfer = createService(&observer);

    transfer->startTransferTask(task);

    ASSERT_TRUE(waitFor([&] { return !observer.endCalls().isEmpty(); }));
    EXPECT_EQ(endMethods(observer), QStringList{progressMethod});
    EXPECT_EQ(contentOf(task.files.at(0).second), ScriptedService::convert("alpha"));
}

// The ids a service hands out, and the paths they must take on the wire.
struct IdRow
{
    const char* name;
    QString uploadId;
    QString jobId;
    QString resultId;
    QByteArray blockPath;     // also the end of the upload
    QByteArray queryPath;     // empty: the id can make no path, so no query is sent
    QByteArray downloadPath;
};

ZNTEST_PRINT_ROW_AS_ITS_NAME(IdRow)

// What a service that checks signatures computes from the request it received.
QByteArray authorizationFor(const RecordedRequest& request)
{
    // The signed text is method, path, date, content type if there is one, and a fixed word,
    // joined by "&" and put in lower case. A query for J1 gives "get&/api/v5/query/j1&", the date
    // and "&tez-personal-pc".
    QStringList parts{QString::fromLatin1(request.method).toLower(), QString::fromLatin1(request.path),
                      QString::fromLatin1(request.header("Date"))};
    // A request without a content type leaves the part out altogether; it does not leave an empty
    // place between two separators.
    if (!request.header("Content-Type").isEmpty())
        parts.append(QString::fromLatin1(request.header("Content-Type")));
    parts.append(QStringLiteral("tez-personal-pc"));
    const QByteArray text = parts.join(QLatin1Char('&')).toLower().toUtf8();
    const QByteArray digest = QMessageAuthenticationCode::hash(text, "SK", QCryptographicHash::Sha1);
    // Base64 is applied to the hex text, not to the raw digest: 20 bytes become 40 hex digits and
    // then 56 characters.
    return "TEZ:AK:" + digest.toHex().toBase64();
}

using IdsOnTheWire = zntest::TableTest<HostEdgeTest, IdRow>;

// Runs a whole task with the row's ids in the service's replies. Since the routes match only the
// expected paths, reaching the end already shows that each id was escaped correctly; the loop at
// the end then checks every request's signature and query.
TEST_P(IdsOnTheWire, EachIdStaysOneSegmentAndTheSignatureCoversThePathAsSent)
{
    const IdRow& row = GetParam();
    const QByteArray document = "a document";
    const QByteArray result = ScriptedService::convert(document);
    // Routes take their path as a regular expression. Unescaped, each dot of an id like
    // "../commit/x" would match any character, and a wrong path could be answered as if it were
    // right.
    const auto exactly = [](const QByteArray& path) {
        return QRegularExpression::escape(QString::fromLatin1(path));
    };
    // Each route answers only at the path the id must take; any other path gets 404.
    // The routes run on the server's threads: they hold copies of what they answer with.
    server->on("PUT", QStringLiteral("/api/v5/upload"), [row](const RecordedRequest&) {
        // The block size exceeds the 10 bytes of the document, so the upload is a single block.
        return ScriptedResponse::json({{QStringLiteral("uploadid"), row.uploadId},
                                       {QStringLiteral("nextpart"), 1},
                                       {QStringLiteral("nextsize"), 4096}});
    });
    server->on("POST", exactly(row.blockPath), [](const RecordedRequest& r) {
        return ScriptedResponse::json({{QStringLiteral("currentsize"), r.body.size()},
                                       {QStringLiteral("nextsize"), 4096},
                                       {QStringLiteral("nextpart"), 2}});
    });
    // The end of the upload goes to the same path as its block and differs only in the method.
    server->on("PUT", exactly(row.blockPath), [](const RecordedRequest&) {
        return ScriptedResponse::json({{QStringLiteral("fileid"), QStringLiteral("F1")}});
    });
    server->on("POST", QStringLiteral("/api/v5/commit/convert"), [row](const RecordedRequest&) {
        return ScriptedResponse::json({{QStringLiteral("jobid"), row.jobId}});
    });
    // An id that can make no path has neither a query nor a download path, so neither route is
    // added.
    if (!row.queryPath.isEmpty()) {
        server->on("GET", exactly(row.queryPath), [row, result](const RecordedRequest&) {
            const QJsonObject resultFile{{QStringLiteral("fileid"), row.resultId},
                                         {QStringLiteral("size"), result.size()}};
            // The first query already reports the job as done, with one result file whose stated
            // size is that of the content served below.
            return ScriptedResponse::json(
                {{QStringLiteral("progress"), 100},
                 {QStringLiteral("result"), QJsonObject{{QStringLiteral("result_code"), 0},
                                                        {QStringLiteral("result_files"),
                                                         QJsonArray{resultFile}}}}});
        });
        server->on("GET", exactly(row.downloadPath), [result](const RecordedRequest&) {
            return ScriptedResponse::partial(result, 0, result.size());
        });
    }
    const ZnTransferTask task = taskFor({writeInput("a.txt", document)});
    auto transfer = createService(&observer);

    transfer->startTransferTask(task);

    ASSERT_TRUE(waitFor([&] { return !observer.endCalls().isEmpty(); }));
    settle();
    const QList<RecordedRequest> all = server->requests();
    if (row.queryPath.isEmpty()) {
        EXPECT_EQ(endMethods(observer), QStringList{errorMethod});
        // Every path begins with a slash, so this covers all GET requests: neither a query nor a
        // download was sent.
        EXPECT_TRUE(requestsTo("GET", "/").isEmpty()) << zntest::requestLines(all);
    } else {
        EXPECT_EQ(endMethods(observer), QStringList{progressMethod}) << zntest::requestLines(all);
        EXPECT_EQ(contentOf(task.files.at(0).second), result);
    }
    for (const RecordedRequest& request : all) {
        // If the four steps up in the climbing job id were resolved, they would pass the three
        // segments /api/v5/query and end at exactly this path.
        EXPECT_NE(request.path, QByteArray("/etc/passwd"));
        // Only the start of an upload has a query of its own. An unescaped "J1?b=c" would cut the
        // path at J1 and show "b=c" here.
        EXPECT_TRUE(request.query.isEmpty() || isStartUpload(request)) << zntest::requestLine(request);
        // Recomputed from the path as it arrived, so signing a differently escaped form than the
        // one sent gives another digest and fails.
        EXPECT_EQ(request.header("Authorization"), authorizationFor(request)) << zntest::requestLine(request);
        // The header library percent-decodes header values.
        EXPECT_EQ(request.header("uri"), QUrl::fromPercentEncoding(request.path).toUtf8())
            << zntest::requestLine(request);
    }
}

// The escaped slash shows why the percent sign itself is escaped: J%2F1 must travel as J%252F1, or
// decoding it once would give a slash. Two dots alone have no escaped form that helps, because
// URLs treat %2E like a plain dot, so that task must end in an error after its commit.
const IdRow idRows[] = {
    {"plain_ids", "U1", "J1", "R1", "/api/v5/upload/U1", "/api/v5/query/J1", "/api/v5/download/J1/R1"},
    {"job_id_climbing_to_the_root", "U1", "../../../../etc/passwd", "R1", "/api/v5/upload/U1",
     "/api/v5/query/..%2F..%2F..%2F..%2Fetc%2Fpasswd",
     "/api/v5/download/..%2F..%2F..%2F..%2Fetc%2Fpasswd/R1"},
    {"job_id_with_a_query", "U1", "J1?b=c", "R1", "/api/v5/upload/U1", "/api/v5/query/J1%3Fb=c",
     "/api/v5/download/J1%3Fb=c/R1"},
    {"result_id_with_a_fragment", "U1", "J1", "R#x", "/api/v5/upload/U1", "/api/v5/query/J1",
     "/api/v5/download/J1/R%23x"},
    {"job_id_with_an_escaped_slash", "U1", "J%2F1", "R1", "/api/v5/upload/U1", "/api/v5/query/J%252F1",
     "/api/v5/download/J%252F1/R1"},
    {"upload_id_climbing_to_the_commit", "../commit/x", "J1", "R1", "/api/v5/upload/..%2Fcommit%2Fx",
     "/api/v5/query/J1", "/api/v5/download/J1/R1"},
    {"job_id_that_is_two_dots", "U1", "..", "R1", "/api/v5/upload/U1", {}, {}},
};

INSTANTIATE_TEST_SUITE_P(Ids, IdsOnTheWire, ::testing::ValuesIn(idRows), zntest::RowName());

} // namespace
