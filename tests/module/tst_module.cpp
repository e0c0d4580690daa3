/*
 * Loads the built module as a library and drives it through its factory function and the service
 * interface, against a scripted HTTP server. A typical test starts a task, waits for the
 * observer's end call, and then compares the recorded requests, the observer's calls, the output
 * files and the staging folder with what it expects. The fixture owns the server, the script and
 * the observer, while the service under test is a local of the test body and so is gone before
 * them. Routes that a test scripts itself go in before scriptService(), and both come before the
 * task starts.
 */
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
#include <zntransfer/orbCreateServiceInstance.h>

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QLibrary>
#include <QMutex>
#include <QMutexLocker>
#include <QProcess>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <memory>

namespace {

using zntest::RecordedRequest;
using zntest::RecordingObserver;
using zntest::ScriptedResponse;
using zntest::ScriptedService;
using zntest::TestServer;
using zntest::contentOf;
using zntest::settle;
using zntest::waitFor;

// Loading is left to the caller. A repeated load() succeeds at once, so each test can assert it
// and still run alone or in any order.
QLibrary& module()
{
    // Stays loaded for the whole run: services may outlive any one test's scope.
    static QLibrary library(QStringLiteral(ZN_MODULE_PATH));
    return library;
}

// The result is null when the symbol can't be resolved, and callers invoke it unchecked, so they
// assert or expect a successful load() first.
ZnCreateServiceInstanceFunction factory()
{
    return reinterpret_cast<ZnCreateServiceInstanceFunction>(
        module().resolve("orbCreateServiceInstance"));
}

// Qt's warnings that mean a connection or an observer call did not match its counterpart.
// They may come from any thread.
class WiringWarnings
{
public:
    // The list is static and outlives each instance, so it is emptied before the handler goes in;
    // otherwise a test would be blamed for the warnings of an earlier one.
    WiringWarnings()
    {
        {
            QMutexLocker lock(&mutex);
            messages.clear();
        }
        previous = qInstallMessageHandler(&WiringWarnings::record);
    }
    ~WiringWarnings() { qInstallMessageHandler(previous); }

    static QStringList recorded()
    {
        QMutexLocker lock(&mutex);
        return messages;
    }

private:
    static void record(QtMsgType type, const QMessageLogContext& context, const QString& message)
    {
        // Matches on fragments of the message text, so a warning counts whatever class or signal
        // it names. Other warnings pass through unrecorded.
        const bool wiring = message.contains(QLatin1String("QObject::connect"))
                            || message.contains(QLatin1String("QMetaObject::invokeMethod"))
                            || message.contains(QLatin1String("Cannot queue arguments"));
        if (type == QtWarningMsg && wiring) {
            QMutexLocker lock(&mutex);
            messages.append(message);
        }
        // Wiring or not, the message goes on to the handler that was found at construction, after
        // the lock on the list has been released.
        previous(type, context, message);
    }

    // Static because a Qt message handler is a plain function with no room for an object pointer.
    // Two instances alive at once would therefore share this state and overwrite each other's
    // saved handler.
    static inline QtMessageHandler previous = nullptr;
    static inline QMutex mutex;
    static inline QStringList messages;
};

// Worker threads of services alive in this process, by the name they give their thread.
int serviceWorkerThreads()
{
    int count = 0;
    // Linux lists one folder per thread here, and its comm file holds the thread's name and a
    // newline, hence the trim. The kernel keeps at most 15 characters of a name, which
    // "ZnServiceWorker" just fills; a longer name would be cut and never match.
    const QDir tasks(QStringLiteral("/proc/self/task"));
    for (const QString& thread : tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot))
        if (contentOf(tasks.filePath(thread + QStringLiteral("/comm"))).trimmed()
            == "ZnServiceWorker")
            ++count;
    return count;
}

// A query answer that ends the job: J1 yields one result file named R-J1. The size has to be that
// of the converted document, and as the conversion only reverses the bytes, a five-byte input
// needs 5.
ScriptedResponse finishedJob(const QString& jobId, int resultSize)
{
    const QJsonObject resultFile{{QStringLiteral("fileid"), QStringLiteral("R-") + jobId},
                                 {QStringLiteral("size"), resultSize}};
    const QJsonObject result{{QStringLiteral("result_code"), 0},
                             {QStringLiteral("result_files"), QJsonArray{resultFile}}};
    return ScriptedResponse::json({{QStringLiteral("progress"), 100},
                                   {QStringLiteral("result"), result}});
}

// The answer carries no "result" object, which is what sets it apart from a finished job; the
// service has to ask again.
ScriptedResponse runningJob(int progress)
{
    return ScriptedResponse::json({{QStringLiteral("progress"), progress}});
}

TEST(ModuleFactory, IsResolvedFromTheLoadedModule)
{
    ASSERT_TRUE(module().load()) << module().errorString().toStdString();
    EXPECT_NE(factory(), nullptr);
}

struct InterfaceNameRow
{
    const char* name;
    QString interfaceName;
    bool accepted;
};

ZNTEST_PRINT_ROW_AS_ITS_NAME(InterfaceNameRow)

using InterfaceNames = ::testing::TestWithParam<InterfaceNameRow>;

TEST_P(InterfaceNames, OnlyTheExactNameYieldsAService)
{
    ASSERT_TRUE(module().load()) << module().errorString().toStdString();
    // A known address in the out pointer tells "left alone" from "set to null", which a null start
    // value could not.
    int sentinel = 0;
    void* out = &sentinel;

    const ZnResult status = factory()(GetParam().interfaceName, nullptr, &out);

    if (GetParam().accepted) {
        EXPECT_EQ(status, ZN_S_OK);
        ASSERT_NE(out, &sentinel);
        ASSERT_NE(out, nullptr);
        // The caller owns what the factory hands out, so the test deletes it through the
        // interface.
        delete static_cast<IZnTransferService*>(out);
    } else {
        EXPECT_EQ(quint32(status), 0x80004001u);
        EXPECT_EQ(out, &sentinel) << "*out is left as it was";
    }
}

// The near misses differ in one letter's case, a blank at the end, the case of the whole name, or
// have no name at all, so a lookup that trimmed or ignored case would fail a row.
const InterfaceNameRow interfaceNameRows[] = {
    {"exact", QStringLiteral("IZnTransferService"), true},
    {"lower_case_first_letter", QStringLiteral("iZnTransferService"), false},
    {"trailing_blank", QStringLiteral("IZnTransferService "), false},
    {"empty", QString(), false},
    {"all_capitals", QStringLiteral("IZNTRANSFERSERVICE"), false},
};

INSTANTIATE_TEST_SUITE_P(Names, InterfaceNames, ::testing::ValuesIn(interfaceNameRows),
                         zntest::RowName());

TEST(ModuleFactory, RefusesToCreateAServiceNobodyCouldOwn)
{
    ASSERT_TRUE(module().load()) << module().errorString().toStdString();

    EXPECT_EQ(quint32(factory()(QStringLiteral("IZnTransferService"), nullptr, nullptr)),
              0x80004003u);
    // A service starts its worker thread when it is created, so a count of zero shows that none
    // was made and then lost. The count covers the whole process and relies on earlier tests
    // having deleted theirs.
    EXPECT_EQ(serviceWorkerThreads(), 0);
}

TEST(ModuleExports, OnlyTheFactoryIsVisible)
{
    QProcess nm;
    nm.start(QStringLiteral("nm"), {QStringLiteral("-D"), QStringLiteral("--defined-only"),
                                    QStringLiteral(ZN_MODULE_PATH)});
    ASSERT_TRUE(nm.waitForFinished(30000)) << "nm did not run";
    ASSERT_EQ(nm.exitCode(), 0) << nm.readAllStandardError().toStdString();
    QStringList symbols;
    for (const QByteArray& line : nm.readAllStandardOutput().split('\n')) {
        // A defined symbol is printed as address, type and name, so "0000 T
        // orbCreateServiceInstance" gives three fields. The empty piece after the last newline
        // gives one and is skipped.
        const QList<QByteArray> fields = line.simplified().split(' ');
        if (fields.size() == 3)
            symbols.append(QString::fromLatin1(fields.at(2)));
    }
    EXPECT_EQ(symbols, QStringList{QStringLiteral("orbCreateServiceInstance")});

    ASSERT_TRUE(module().load()) << module().errorString().toStdString();
    // Mangled names, since that is how the symbol table holds them: in the first, 21 is the length
    // of the class name, C1 marks a constructor and P7QObject its QObject pointer. Resolving them
    // must fail even though the library is loaded.
    for (const char* internal : {"_ZN21ZnTransferServiceImplC1EP7QObject",
                                 "_ZN24ZnTransferserviceControl16staticMetaObjectE",
                                 "_ZN24ZnTransferRequestManager16staticMetaObjectE"})
        EXPECT_EQ(module().resolve(internal), nullptr) << internal;
}

// A host of the loaded module with a scripted conversion service on loopback.
class ModuleTest : public ::testing::Test
{
protected:
    ModuleTest()
    {
        // A constructor can't use ASSERT_TRUE, so a failed load is only recorded here and the test
        // body still runs.
        EXPECT_TRUE(module().load()) << module().errorString().toStdString();
    }

    ~ModuleTest() override
    {
        // Runs after the test body, whose local services are already deleted, so warnings from
        // their teardown count too. The fixture's members are still alive at this point.
        EXPECT_EQ(WiringWarnings::recorded(), QStringList());
    }

    // Routes added before this call take precedence over the scripted service's.
    void scriptService(int blockSize = 4096)
    {
        // Binds to the server held at this moment, so a test that swaps the server for another has
        // to do so first.
        service = std::make_unique<ScriptedService>(*server, blockSize);
    }

    std::unique_ptr<IZnTransferService> createService(QObject* observer)
    {
        // Starts as null, so a factory call that fails leaves the returned pointer empty instead
        // of owning a stray address.
        void* out = nullptr;
        EXPECT_EQ(factory()(QStringLiteral("IZnTransferService"), observer, &out), ZN_S_OK);
        return std::unique_ptr<IZnTransferService>(static_cast<IZnTransferService*>(out));
    }

    QString writeInput(const QString& name, const QByteArray& content)
    {
        const QString path = inputDir.filePath(name);
        EXPECT_TRUE(zntest::writeFile(path, content));
        return path;
    }

    ZnTransferTask taskFor(const QStringList& inputs) const
    {
        ZnTransferTask task;
        task.scheme = server->scheme();
        task.host = server->host();
        task.port = QString::number(server->port());
        task.accessKey = QStringLiteral("AK");
        task.secretKey = QStringLiteral("SK");
        task.sessionId = QStringLiteral("session");
        task.commitSuffix = QStringLiteral("convert");
        task.storageType = QStringLiteral("ic");
        // The second path of each pair is where the result is written: doc0.txt gets its result in
        // doc0.txt.out beside it.
        for (const QString& input : inputs)
            task.files.append({input, input + QStringLiteral(".out")});
        return task;
    }

    QList<RecordedRequest> requestsTo(const QByteArray& method, const QByteArray& pathPrefix) const
    {
        return zntest::requestsTo(*server, method, pathPrefix);
    }

    bool waitForRequestTo(const QByteArray& method, const QByteArray& pathPrefix,
                          int count = 1) const
    {
        // The count is a lower bound, so a request that arrives while the condition is being
        // polled can't make the wait miss its moment.
        return waitFor([&] { return requestsTo(method, pathPrefix).size() >= count; });
    }

    // The lookup goes by prefix and so also returns the PUT requests to /api/v5/upload/ with an id
    // behind it, which belong to uploads already begun. Only the exact path marks a start.
    int startUploads() const
    {
        const QList<RecordedRequest> uploads = requestsTo("PUT", "/api/v5/upload");
        return int(std::count_if(uploads.cbegin(), uploads.cend(), [](const RecordedRequest& r) {
            return r.path == "/api/v5/upload";
        }));
    }

    // Declared first, so the recorder is in place before the server is built and stays until the
    // other members are gone.
    const WiringWarnings wiringWarnings;
    QTemporaryDir inputDir;
    const zntest::StagingDirectory staging;
    // Held by pointer so that a test can put a TLS server in its place. The scripted service below
    // refers to it and, being declared later, is destroyed before it.
    std::unique_ptr<TestServer> server = std::make_unique<TestServer>();
    std::unique_ptr<ScriptedService> service;
    RecordingObserver observer;
};

// --- End to end ------------------------------------------------------------------------

struct EndToEndRow
{
    const char* name;
    TestServer::Tls tls;
    QList<QByteArray> documents;
    // The documents are preloaded into the scripted service, so the task is expected to send none
    // of their data blocks.
    bool knownToTheService;
    int blockSize;
};

ZNTEST_PRINT_ROW_AS_ITS_NAME(EndToEndRow)

using EndToEnd = zntest::TableTest<ModuleTest, EndToEndRow>;

TEST_P(EndToEnd, TaskRunsFromStagingToTheWrittenResult)
{
    const EndToEndRow& row = GetParam();
    server = std::make_unique<TestServer>(row.tls);
    // Has to be set before the service is created, because network settings are read when it makes
    // its channels.
    if (row.tls != TestServer::Tls::None)
        qputenv("ZNTRANSFER_CA_FILE", QFile::encodeName(TestServer::caFile()));
    scriptService(row.blockSize);
    QStringList inputs;
    for (int i = 0; i < row.documents.size(); ++i) {
        inputs.append(writeInput(QStringLiteral("doc%1.txt").arg(i), row.documents.at(i)));
        if (row.knownToTheService)
            service->preload(row.documents.at(i));
    }
    const ZnTransferTask task = taskFor(inputs);
    auto transfer = createService(&observer);

    transfer->startTransferTask(task);

    ASSERT_TRUE(waitFor([&] { return !observer.endCalls().isEmpty(); }));
    // Leaves time for a second end call to arrive; without this pause the count of one below could
    // pass too early.
    settle();
    ASSERT_EQ(observer.endCalls().size(), 1);
    // Success has no callback of its own: the progress call with 100 is the end call, while errors
    // and cancels have theirs.
    EXPECT_EQ(observer.endCalls().at(0).method, QLatin1String("onTransferProgress"));
    const QList<int> figures = observer.progressFigures();
    ASSERT_FALSE(figures.isEmpty());
    EXPECT_TRUE(std::is_sorted(figures.cbegin(), figures.cend())) << "progress never goes back";
    EXPECT_GE(figures.first(), 0);
    EXPECT_EQ(figures.last(), 100);
    for (int i = 0; i < row.documents.size(); ++i) {
        EXPECT_EQ(contentOf(task.files.at(i).second), ScriptedService::convert(row.documents.at(i)));
        EXPECT_EQ(contentOf(inputs.at(i)), row.documents.at(i)) << "host input untouched";
    }
    EXPECT_TRUE(staging.entries().isEmpty());
    // True on both sides or false on both: known documents must send no data block, and unknown
    // ones at least one.
    EXPECT_EQ(requestsTo("POST", "/api/v5/upload/").isEmpty(), row.knownToTheService);
    EXPECT_EQ(requestsTo("POST", "/api/v5/commit/convert").size(), row.documents.size());
    // The document whose job finished last is fetched first.
    const QList<RecordedRequest> downloads = requestsTo("GET", "/api/v5/download/");
    ASSERT_EQ(downloads.size(), row.documents.size());
    // The conversion keeps the length, so the input's size gives the range: "second" has 6 bytes
    // and is asked for as bytes=0-5. The result comes in one range even where the upload took
    // several blocks.
    EXPECT_EQ(downloads.first().header("Range"),
              QByteArray("bytes=0-") + QByteArray::number(row.documents.last().size() - 1));
}

// The block sizes make uploads of more than one block: 10003 bytes at 4096 give 4096, 4096 and
// 1811, and "secret paper" at 5 gives 5, 5 and 2. In the row with two documents, "first one" goes
// as 4, 4 and 1.
const EndToEndRow endToEndRows[] = {
    {"uploaded_in_blocks", TestServer::Tls::None, {QByteArray(10000, 'a') + "end"}, false, 4096},
    {"known_by_md5", TestServer::Tls::None, {QByteArray("already there")}, true, 4096},
    {"two_documents", TestServer::Tls::None, {QByteArray("first one"), QByteArray("second")},
     false, 4},
    {"over_tls", TestServer::Tls::Trusted, {QByteArray("secret paper")}, false, 5},
};

INSTANTIATE_TEST_SUITE_P(Tasks, EndToEnd, ::testing::ValuesIn(endToEndRows), zntest::RowName());

// --- Staged copies ---------------------------------------------------------------------

struct ReleasedCopyRow
{
    const char* name;
    QList<QByteArray> documents;
    bool knownToTheService;
};

ZNTEST_PRINT_ROW_AS_ITS_NAME(ReleasedCopyRow)

using ReleasedCopies = zntest::TableTest<ModuleTest, ReleasedCopyRow>;

// Once the service holds every document, the task reads none of its copies again: they go
// while the results are still on their way, not at the task's end.
TEST_P(ReleasedCopies, StagedCopiesGoBeforeTheResultsArrive)
{
    const ReleasedCopyRow& row = GetParam();
    scriptService(4);
    QStringList inputs;
    for (int i = 0; i < row.documents.size(); ++i) {
        inputs.append(writeInput(QStringLiteral("doc%1.txt").arg(i), row.documents.at(i)));
        if (row.knownToTheService)
            service->preload(row.documents.at(i));
    }
    // Holds each download back for 1.5 s, which opens the window in which the copies must be seen
    // to go while the task is still running.
    service->delay(ScriptedService::Step::Download, 1500);
    const ZnTransferTask task = taskFor(inputs);
    auto transfer = createService(&observer);

    transfer->startTransferTask(task);
    // Checked without a wait, because the copies are made inside startTransferTask(), before it
    // returns.
    ASSERT_EQ(staging.stagedFiles().size(), row.documents.size());

    ASSERT_TRUE(waitForRequestTo("GET", "/api/v5/download/"));
    EXPECT_TRUE(waitFor([&] { return staging.stagedFiles().isEmpty(); }));
    EXPECT_TRUE(observer.endCalls().isEmpty()) << "the task is still downloading";
    // Two results held back for 1.5 s each take 3 s if they are fetched one after the other, so
    // this wait gets a limit of its own.
    ASSERT_TRUE(waitFor([&] { return !observer.endCalls().isEmpty(); }, 10000));
    settle();
    EXPECT_EQ(observer.endCalls().at(0).method, QLatin1String("onTransferProgress"));
    for (int i = 0; i < row.documents.size(); ++i) {
        EXPECT_EQ(contentOf(task.files.at(i).second), ScriptedService::convert(row.documents.at(i)));
        EXPECT_EQ(contentOf(inputs.at(i)), row.documents.at(i)) << "host input untouched";
    }
    EXPECT_TRUE(staging.entries().isEmpty());
}

const ReleasedCopyRow releasedCopyRows[] = {
    {"uploaded_in_blocks", {QByteArray("first one"), QByteArray("second")}, false},
    {"known_by_md5", {QByteArray("already there"), QByteArray("and this")}, true},
};

INSTANTIATE_TEST_SUITE_P(Tasks, ReleasedCopies, ::testing::ValuesIn(releasedCopyRows), zntest::RowName());

// --- Ends of a task --------------------------------------------------------------------

enum class TaskEnd { Finish, Error, Cancel };

struct TaskEndRow
{
    const char* name;
    TaskEnd end;
    QString expectedMethod;
    QVariantList expectedArguments;
};

ZNTEST_PRINT_ROW_AS_ITS_NAME(TaskEndRow)

using TaskEnds = zntest::TableTest<ModuleTest, TaskEndRow>;

TEST_P(TaskEnds, EachEndIsReportedOnceAndRemovesTheStagedCopies)
{
    const TaskEndRow& row = GetParam();
    // Both special routes are added before scriptService(), so they win over its normal answers
    // for the same paths. The finish row adds none and runs the plain script.
    if (row.end == TaskEnd::Error)
        server->on("POST", QStringLiteral("/api/v5/commit/.*"), [](const RecordedRequest&) {
            ScriptedResponse busy;
            busy.status = 500;
            busy.body = "busy";
            return busy;
        });
    if (row.end == TaskEnd::Cancel)
        server->on("GET", QStringLiteral("/api/v5/query/.*"), [](const RecordedRequest&) {
            ScriptedResponse slow = runningJob(0);
            // Keeps the query unanswered long enough for the cancel to find the job under way.
            slow.delayMs = 5000;
            return slow;
        });
    scriptService();
    const QStringList inputs = {writeInput("a.docx", "alpha"), writeInput("b.docx", "beta")};
    auto transfer = createService(&observer);

    transfer->startTransferTask(taskFor(inputs));
    EXPECT_EQ(staging.stagedFiles().size(), 2);
    if (row.end == TaskEnd::Cancel) {
        // Without this wait the cancel could come before the job exists, and the row would test a
        // different stage of the task.
        ASSERT_TRUE(waitForRequestTo("GET", "/api/v5/query/"));
        transfer->cancelTransferTask();
    }

    ASSERT_TRUE(waitFor([&] { return !observer.endCalls().isEmpty(); }));
    settle();
    ASSERT_EQ(observer.endCalls().size(), 1);
    EXPECT_EQ(observer.endCalls().at(0).method, row.expectedMethod);
    EXPECT_EQ(observer.endCalls().at(0).arguments, row.expectedArguments);
    EXPECT_TRUE(staging.entries().isEmpty());
    EXPECT_EQ(contentOf(inputs.at(0)), QByteArray("alpha"));
    EXPECT_EQ(contentOf(inputs.at(1)), QByteArray("beta"));
}

// The error row shows what the three arguments carry for a refused request: the error kind, the
// HTTP status as text and the body of the answer.
const TaskEndRow taskEndRows[] = {
    {"finish", TaskEnd::Finish, QStringLiteral("onTransferProgress"), {100}},
    {"error", TaskEnd::Error, QStringLiteral("onTransferError"),
     {int(CommitError), QStringLiteral("500"), QStringLiteral("busy")}},
    {"cancel", TaskEnd::Cancel, QStringLiteral("onTransferCancelFinished"), {}},
};

INSTANTIATE_TEST_SUITE_P(Ends, TaskEnds, ::testing::ValuesIn(taskEndRows), zntest::RowName());

TEST_F(ModuleTest, StagingFailureOfTheSecondOfThreeInputsStartsNothing)
{
    scriptService();
    const QString first = writeInput("a.txt", "A");
    const QString third = writeInput("c.txt", "C");
    auto transfer = createService(&observer);

    transfer->startTransferTask(taskFor({first, inputDir.filePath("missing.txt"), third}));

    // Waits for a call of whatever kind, not just an end call, so a stray progress report before
    // the error would break the count of one.
    ASSERT_TRUE(waitFor([&] { return !observer.calls.isEmpty(); }));
    settle();
    ASSERT_EQ(observer.calls.size(), 1);
    EXPECT_EQ(observer.calls.at(0).method, QLatin1String("onTransferError"));
    EXPECT_EQ(observer.calls.at(0).arguments, (QVariantList{0, QString(), QString()}));
    // All inputs are staged before the first request goes out. The copy of a.txt made before the
    // failure has to be removed again, which the empty staging folder shows.
    EXPECT_EQ(server->requestCount(), 0);
    EXPECT_TRUE(staging.entries().isEmpty());
    EXPECT_EQ(contentOf(first), QByteArray("A"));
    EXPECT_EQ(contentOf(third), QByteArray("C"));
}

TEST_F(ModuleTest, CancelBeforeAnyStartEndsOnce)
{
    scriptService();
    auto transfer = createService(&observer);

    // No task was started, yet a host that waits for the answer to its cancel must still get
    // exactly one.
    transfer->cancelTransferTask();

    ASSERT_TRUE(waitFor([&] { return !observer.calls.isEmpty(); }));
    settle();
    ASSERT_EQ(observer.calls.size(), 1);
    EXPECT_EQ(observer.calls.at(0).method, QLatin1String("onTransferCancelFinished"));
    EXPECT_EQ(server->requestCount(), 0);
}

// --- Observers and services ------------------------------------------------------------

TEST_F(ModuleTest, TwoServicesRunOnTheirOwnThreadsAndNotifyTheirOwnObservers)
{
    // The first job is still running at its first query, so its service's worker pauses
    // before the next pass; the second service must get on meanwhile.
    server->onSequence("GET", QStringLiteral("/api/v5/query/J1"),
                       {runningJob(10), finishedJob(QStringLiteral("J1"), 5)});
    scriptService();
    RecordingObserver secondObserver;
    auto first = createService(&observer);
    auto second = createService(&secondObserver);
    // The workers exist as soon as the services do, before either has a task.
    EXPECT_TRUE(waitFor([] { return serviceWorkerThreads() == 2; }, 2000));
    // Copies staged in the same second for the same index and suffix would share a name.
    const ZnTransferTask firstTask = taskFor({writeInput("first.txt", "11111")});
    // Each task has its only file at index 0, so the suffixes .txt and .dat are what keeps the two
    // copies apart.
    const ZnTransferTask secondTask = taskFor({writeInput("second.dat", "22")});

    first->startTransferTask(firstTask);
    // Makes sure that J1 is the first service's job. Started together, either service could commit
    // first and receive the scripted answers.
    ASSERT_TRUE(waitForRequestTo("GET", "/api/v5/query/J1"));
    second->startTransferTask(secondTask);
    ASSERT_TRUE(waitFor([&] { return startUploads() == 2; }));
    EXPECT_EQ(requestsTo("GET", "/api/v5/query/J1").size(), 1)
        << "the second service's first request came while the first one's worker paused";

    ASSERT_TRUE(waitFor([&] {
        return !observer.endCalls().isEmpty() && !secondObserver.endCalls().isEmpty();
    }));
    settle();
    EXPECT_EQ(observer.endCalls().size(), 1);
    EXPECT_EQ(secondObserver.endCalls().size(), 1);
    // A job at 10 percent shows as 33 in the figures of the whole task. The same figure at the
    // second observer would mean that it heard the other service.
    EXPECT_TRUE(observer.progressFigures().contains(33)) << "the first job's 10 percent";
    EXPECT_FALSE(secondObserver.progressFigures().contains(33));
    // Both inputs read the same backwards, so the reversed result equals the input.
    EXPECT_EQ(contentOf(firstTask.files.at(0).second), QByteArray("11111"));
    EXPECT_EQ(contentOf(secondTask.files.at(0).second), QByteArray("22"));
}

// A service that answers queries at once: the first pause after a pass is short, so a job
// done by the second pass ends its task long before the steady pause between passes.
TEST_F(ModuleTest, AJobDoneAfterOnePassEndsTheTaskWellBeforeTheSteadyPause)
{
    server->onSequence("GET", QStringLiteral("/api/v5/query/J1"),
                       {runningJob(10), finishedJob(QStringLiteral("J1"), 5)});
    scriptService();
    // Five bytes, to agree with the size of 5 in the scripted result.
    const ZnTransferTask task = taskFor({writeInput("quick.txt", "quick")});
    auto transfer = createService(&observer);
    QElapsedTimer clock;

    clock.start();
    transfer->startTransferTask(task);

    ASSERT_TRUE(waitFor([&] { return !observer.endCalls().isEmpty(); }));
    const qint64 took = clock.elapsed();
    std::printf("a task whose job was done at its second query took %lld ms\n", took);
    EXPECT_EQ(observer.endCalls().first().method, QLatin1String("onTransferProgress"));
    EXPECT_EQ(contentOf(task.files.at(0).second), QByteArray("kciuq"));
    // Exactly the two scripted answers, running and then finished: a third query would mean that
    // the finished one was not taken as the end.
    EXPECT_EQ(requestsTo("GET", "/api/v5/query/J1").size(), 2);
    EXPECT_LT(took, 1000);
}

TEST_F(ModuleTest, ServiceWithoutObserverRunsItsTaskToTheEnd)
{
    scriptService(3);
    const ZnTransferTask task = taskFor({writeInput("a.txt", "abcdefg")});
    auto transfer = createService(nullptr);

    transfer->startTransferTask(task);

    // With no observer there is no end call to wait for, so the end is read from the disk: the
    // result is written and the staged copies are gone.
    EXPECT_TRUE(waitFor([&] {
        return contentOf(task.files.at(0).second) == "gfedcba" && staging.entries().isEmpty();
    }));
}

TEST_F(ModuleTest, ObserverClearedMidTaskHearsNothingMore)
{
    // The result arrives late, so the task is still running when the observer goes.
    server->on("GET", QStringLiteral("/api/v5/download/.*"), [](const RecordedRequest&) {
        const QByteArray result = ScriptedService::convert("abcdefg");
        ScriptedResponse late = ScriptedResponse::partial(result, 0, result.size());
        late.delayMs = 500;
        return late;
    });
    scriptService();
    const ZnTransferTask task = taskFor({writeInput("a.txt", "abcdefg")});
    auto transfer = createService(&observer);

    transfer->startTransferTask(task);
    // The observer has to have heard something first, or its later silence would prove nothing.
    ASSERT_TRUE(waitFor([&] { return observer.progressFigures().contains(30); }));
    // Calls to the observer arrive as queued events. Those already posted are delivered now, so
    // that they are part of the count taken below and don't look like calls made after the
    // observer was cleared.
    QCoreApplication::sendPostedEvents(&observer, QEvent::MetaCall);
    transfer->setObserver(nullptr);
    const int callsBefore = observer.calls.size();

    ASSERT_TRUE(waitFor([&] {
        return contentOf(task.files.at(0).second) == "gfedcba" && staging.entries().isEmpty();
    }));
    settle();
    EXPECT_EQ(observer.calls.size(), callsBefore);
    EXPECT_TRUE(observer.endCalls().isEmpty());
}

TEST_F(ModuleTest, DeletingAServiceMidTaskEndsItsWorkerAndNotifiesNoMore)
{
    server->on("PUT", QStringLiteral("/api/v5/upload"), [](const RecordedRequest&) {
        ScriptedResponse slow = ScriptedResponse::json({{QStringLiteral("fileid"), "F1"}});
        // The worker is still waiting for this answer when the service is deleted, so the deletion
        // can't count on the request having ended.
        slow.delayMs = 3000;
        return slow;
    });
    scriptService();
    auto transfer = createService(&observer);
    transfer->startTransferTask(taskFor({writeInput("a.txt", "A")}));
    ASSERT_TRUE(waitForRequestTo("PUT", "/api/v5/upload"));
    EXPECT_EQ(serviceWorkerThreads(), 1);
    const int callsBefore = observer.calls.size();

    transfer.reset();

    // The thread has finished its work when the service is gone; the system may take a
    // moment longer to drop its entry.
    EXPECT_TRUE(waitFor([] { return serviceWorkerThreads() == 0; }, 2000));
    // A call posted by the worker before it ended would be delivered during this pause and change
    // the count.
    settle();
    EXPECT_EQ(observer.calls.size(), callsBefore);
}

} // namespace
