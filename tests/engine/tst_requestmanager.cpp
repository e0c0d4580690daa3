/*
 * Drives the transfer request manager against a scripted HTTP server and checks how a task starts,
 * how it ends on a bad reply and how it stops. A test sets replies on the server, fills the task,
 * calls start() and waits for the end, then compares the recorded signals, the received requests
 * and the engine state seen through the probe. The failure tables replace the reply of a single
 * step, so the steps before it run as usual against ScriptedService. Counts taken before a
 * settling pause show whether a request or signal still came after the end.
 */
#include "engine/EngineFixture.h"
#include "support/QtPrinters.h"
#include "support/ScriptedService.h"
#include "support/TableRows.h"

#include <QNetworkReply>
#include <QRegularExpression>
#include <QTcpServer>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <vector>

namespace {

using zntest::RecordedRequest;
using zntest::ScriptedResponse;
using zntest::ScriptedService;
using zntest::fileNameOnWire;
using zntest::indexesOf;

// The paths are regular expressions for the server's routes. This one has no upload id while
// blockPath needs one more segment, so a PUT to /api/v5/upload and a PUT to /api/v5/upload/U1 can
// be given different replies.
const QString startUploadPath = QStringLiteral("/api/v5/upload");
// One pattern serves three requests on an open upload, told apart by method: POST sends a block,
// PUT ends the upload and DELETE cancels it.
const QString blockPath = QStringLiteral("/api/v5/upload/[^/]+");
const QString cloudPath = QStringLiteral("/api/v5/divedu/upload");

// Takes the size explicitly because a QByteArray built from a plain C string stops at the first
// zero byte: "bad\0tail" would shrink to 3 bytes, while the size 8 keeps the zero and the four
// letters after it.
QByteArray rawBody(const char* text, int size)
{
    return QByteArray(text, size);
}

class RequestManagerTest : public zntest::EngineTest
{
protected:
    // The sizes differ, so a record that got the other file's size is noticed; together they are
    // 8345 bytes. With two files, an error on the first also leaves one behind that must not be
    // sent.
    void addTwoDocuments()
    {
        addDocument(QStringLiteral("first.docx"), QByteArray(6000, 'a'));
        addDocument(QStringLiteral("second.pdf"), QByteArray(2345, 'b'));
    }

    // Adds no document: a cloud task names its source through these fields, and the rows that use
    // it script the POST to cloudPath instead of the upload requests.
    void useCloudSource()
    {
        task.cloudUpload = true;
        task.spaceType = QStringLiteral("personal");
        task.cloudType = QStringLiteral("docx");
    }

    // Runs a task from cloud storage or of two documents to its end, which must be one error
    // after which nothing more is sent.
    void runToTheOnlyError(bool cloud)
    {
        if (cloud)
            useCloudSource();
        else
            addTwoDocuments();

        // The caller has set the server's routes and the task's scheme by now; a route added later
        // could miss the first request.
        start();
        // A failed ASSERT leaves this helper but not the test that called it. Callers therefore
        // wrap the call in ASSERT_NO_FATAL_FAILURE, which stops them before they read an error
        // that may not exist.
        ASSERT_TRUE(waitForEnd());
        // Counted before the pause: if the engine went on to the next file after its error, the
        // count read after settle() would be higher.
        const int requestsAtError = server.requestCount();
        zntest::settle();

        ASSERT_EQ(errors.count(), 1);
        EXPECT_EQ(server.requestCount(), requestsAtError);
    }

    // Records without a file object are skipped, so a task that failed before it made part files
    // is judged by its inputs alone.
    void expectAllFilesClosed() const
    {
        for (const FileRecord& record : probe.records()) {
            if (record.inputFile) {
                EXPECT_FALSE(record.inputFile->isOpen()) << "input of record " << record.index;
            }
            if (record.partFile) {
                EXPECT_FALSE(record.partFile->isOpen()) << "output of record " << record.index;
            }
        }
    }
};

// --- Task start --------------------------------------------------------------------------

TEST_F(RequestManagerTest, StartBuildsOneRecordPerFileThenAsksForTheFirstUpload)
{
    ScriptedService service(server);
    addTwoDocuments();
    // Filled inside the signal, while the engine is still at its first step; read after start(),
    // the queue would already have lost the first file.
    QList<int> queuedAtFirstStep;
    // Starts at -1 so that a signal that never came cannot pass for an empty list of pending
    // requests.
    int pendingAtFirstStep = -1;
    QObject::connect(&manager, &ZnTransferRequestManager::signalTransferStep, [&](ZnTransferStep step) {
        if (step == UploadStarted) {
            queuedAtFirstStep = indexesOf(probe.startUploadQueue());
            pendingAtFirstStep = probe.pendingRequests().size();
        }
    });

    start();

    const std::vector<FileRecord>& records = probe.records();
    // The loop and the address comparison below index into this vector, hence the fatal check of
    // its size.
    ASSERT_EQ(records.size(), 2u);
    const qint64 sizes[] = {6000, 2345};
    for (int i = 0; i < 2; ++i) {
        const FileRecord& record = records[static_cast<size_t>(i)];
        EXPECT_EQ(record.index, i);
        EXPECT_EQ(record.inputSize, sizes[i]);
        ASSERT_TRUE(record.inputFile);
        EXPECT_EQ(record.inputFile->fileName(), task.files.at(i).first);
        EXPECT_EQ(record.inputFile->openMode(), QIODevice::ReadOnly);
        EXPECT_EQ(record.outputPath, task.files.at(i).second);
        // At this point the record knows just the output path; no part file object has been made
        // yet.
        EXPECT_FALSE(record.partFile);
    }
    EXPECT_EQ(probe.inputBytesTotal(), 6000 + 2345);
    // Together with the next check this fixes the order: UploadStarted is signalled with both
    // files queued and nothing sent. Then file 0 leaves the queue for its request, which leaves
    // {1} and one pending request.
    EXPECT_EQ(queuedAtFirstStep, (QList<int>{0, 1}));
    EXPECT_EQ(pendingAtFirstStep, 0);

    // Right after the start the first file's request is in flight, the second waits.
    EXPECT_EQ(stepList(), QList<ZnTransferStep>{UploadStarted});
    EXPECT_EQ(indexesOf(probe.startUploadQueue()), QList<int>{1});
    // Compares addresses: the current file has to be the element of the record list itself, not a
    // copy of it.
    EXPECT_EQ(probe.currentFile(), &records[0]);
    ASSERT_EQ(probe.pendingRequests().size(), 1);
    EXPECT_EQ(probe.pendingRequests().first().kind, ZnTransferRequestManager::StartUploadChannel);

    // A request pending on the engine's side need not have reached the server yet, so the wire is
    // looked at after a wait.
    ASSERT_TRUE(server.waitForRequests(1));
    const RecordedRequest first = server.requests().first();
    EXPECT_EQ(first.method, QByteArray("PUT"));
    EXPECT_EQ(first.path, QByteArray("/api/v5/upload"));
    EXPECT_EQ(fileNameOnWire(first), QStringLiteral("first.docx"));

    ASSERT_TRUE(waitForEnd());
    EXPECT_TRUE(finished());
    EXPECT_TRUE(errors.isEmpty());
}

// --- Reply validation: HTTP status ----------------------------------------------------------

struct StatusFailure
{
    const char* name;
    // Picks the source in runToTheOnlyError(): true for the cloud task, false for the two local
    // documents.
    bool cloud;
    QByteArray method;
    // Used twice: as the route that gets the failing reply and, anchored at both ends, to check
    // the path of the last request.
    QString path;
    int status;
    QByteArray body;
    ZnTransferTaskError error;
    // The body as the error signal should carry it, which differs from the raw body where that
    // holds a zero byte or is too long.
    QString message;
};

ZNTEST_PRINT_ROW_AS_ITS_NAME(StatusFailure)

using StatusFailureTest = zntest::TableTest<RequestManagerTest, StatusFailure>;

TEST_P(StatusFailureTest, RaisesTheKindsErrorWithStatusAndBodyAndSendsNothingMore)
{
    const StatusFailure& row = GetParam();
    ScriptedResponse failure;
    failure.status = row.status;
    failure.body = row.body;
    failure.contentType = "text/plain";
    // Set before the service adds its own routes so that this one answers first. The other steps
    // get the service's normal replies, which carry the dataBlock500 and endUpload503 rows past
    // the start uploads.
    server.on(row.method, row.path, [failure](const RecordedRequest&) { return failure; });
    ScriptedService service(server);

    ASSERT_NO_FATAL_FAILURE(runToTheOnlyError(row.cloud));

    // The signal's three values are the error kind, the HTTP status as text and the message: for
    // dataBlock500 they are UploadDataBlockError, "500" and "block refused".
    EXPECT_EQ(firstError(), std::make_tuple(int(row.error), QString::number(row.status), row.message));
    // The failing request must also be the last one received, so no further upload, commit or
    // cancel follows the error.
    const RecordedRequest last = server.requests().last();
    EXPECT_EQ(last.method, row.method);
    EXPECT_TRUE(QRegularExpression(QRegularExpression::anchoredPattern(row.path))
                    .match(QString::fromUtf8(last.path))
                    .hasMatch());
    EXPECT_TRUE(probe.pendingRequests().isEmpty());
    EXPECT_FALSE(finished());
    expectAllFilesClosed();
}

// Status 204 is in the 2xx range and still fails, with an empty message because there is no body.
// A zero byte ends the message, so 8 raw bytes become "bad", and the bytes \xc3\xbc are read as
// one letter. Of 101024 bytes the first 1024 are kept; they are all 'e', so a single 'x' in the
// message would give away a wrong cut.
INSTANTIATE_TEST_SUITE_P(Replies, StatusFailureTest,
    ::testing::Values(StatusFailure{"startUpload204", false, "PUT", startUploadPath, 204, QByteArray(),
                          StartUploadError, QString()},
        StatusFailure{"startUpload409", false, "PUT", startUploadPath, 409, "{\"msg\":\"conflict\"}",
            StartUploadError, QStringLiteral("{\"msg\":\"conflict\"}")},
        StatusFailure{"startUpload500", false, "PUT", startUploadPath, 500, "internal error",
            StartUploadError, QStringLiteral("internal error")},
        StatusFailure{"messageEndsAtZeroByte", false, "PUT", startUploadPath, 500, rawBody("bad\0tail", 8),
            StartUploadError, QStringLiteral("bad")},
        StatusFailure{"utf8Message", false, "PUT", startUploadPath, 403, "Zugriff verweigert: \xc3\xbc",
            StartUploadError, QStringLiteral("Zugriff verweigert: \u00fc")},
        StatusFailure{"dataBlock500", false, "POST", blockPath, 500, "block refused", UploadDataBlockError,
            QStringLiteral("block refused")},
        StatusFailure{
            "endUpload503", false, "PUT", blockPath, 503, "busy", EndUploadError, QStringLiteral("busy")},
        StatusFailure{"cloudUpload500", true, "POST", cloudPath, 500, "no such document",
            StartUploadCloudError, QStringLiteral("no such document")},
        // An error page says what went wrong in its first lines.
        StatusFailure{"longBodyCutToItsFirstKiB", false, "PUT", startUploadPath, 502,
            QByteArray(1024, 'e') + QByteArray(100000, 'x'), StartUploadError,
            QString(1024, QLatin1Char('e'))}),
    zntest::RowName());

// --- Replies that name nothing to go on with -------------------------------------------------

struct MissingId
{
    const char* name;
    bool cloud;
    QByteArray method;
    QString path;
    // Its status is also the expected error code, so the rows with 201 and 206 show that a success
    // status does not excuse a missing id.
    ScriptedResponse reply;
    ZnTransferTaskError error;
    QString message;
};

ZNTEST_PRINT_ROW_AS_ITS_NAME(MissingId)

using MissingIdTest = zntest::TableTest<RequestManagerTest, MissingId>;

// Requests under an empty id could only ever fail, or poll for ever.
TEST_P(MissingIdTest, EndsTheTaskAtItsOwnStep)
{
    const MissingId& row = GetParam();
    // Captures the row by value, so the handler owns its copy of the reply and does not depend on
    // the reference above.
    server.on(row.method, row.path, [row](const RecordedRequest&) { return row.reply; });
    ScriptedService service(server);

    ASSERT_NO_FATAL_FAILURE(runToTheOnlyError(row.cloud));

    // The error belongs to the step whose reply lacked the id: an end upload answered with {}
    // gives EndUploadError with code "200", not a later failure of the commit.
    EXPECT_EQ(firstError(),
        std::make_tuple(int(row.error), QString::number(row.reply.status), row.message));
    EXPECT_EQ(server.requests().last().method, row.method);
    EXPECT_FALSE(finished());
    expectAllFilesClosed();
}

// Stands for a page put in place of the service's answer. The status stays at its default and the
// body is no JSON, so the failure has to be noticed by the missing id.
ScriptedResponse htmlPage()
{
    ScriptedResponse page;
    page.body = "<html><body>Please sign in to the hotel network</body></html>";
    page.contentType = "text/html";
    return page;
}

// A start upload can go on with either id: "uploadid" names an upload it opened, "fileid" names
// content the service already has. End upload and cloud upload need a "fileid", hence the two
// texts.
const QString noIds = QStringLiteral(R"(the reply names neither "fileid" nor "uploadid")");
const QString noFileId = QStringLiteral(R"(the reply has no "fileid")");

// An id counts as missing when it is absent, an empty string or a number instead of text. The rows
// that carry "nextsize" show that a block size alone does not let the task go on.
INSTANTIATE_TEST_SUITE_P(Replies, MissingIdTest,
    ::testing::Values(
        MissingId{"startUploadEmpty", false, "PUT", startUploadPath, ScriptedResponse::json({}),
            StartUploadError, noIds},
        MissingId{"startUploadEmptyIds", false, "PUT", startUploadPath,
            ScriptedResponse::json({{"fileid", ""}, {"uploadid", ""}, {"nextsize", 10}}, 201),
            StartUploadError, noIds},
        MissingId{"startUploadIdsNotText", false, "PUT", startUploadPath,
            ScriptedResponse::json({{"fileid", 1}, {"uploadid", 2}, {"nextsize", 10}}),
            StartUploadError, noIds},
        MissingId{"startUploadHtmlPage", false, "PUT", startUploadPath, htmlPage(), StartUploadError,
            noIds},
        MissingId{"endUploadEmpty", false, "PUT", blockPath, ScriptedResponse::json({}), EndUploadError,
            noFileId},
        MissingId{"endUploadHtmlPage", false, "PUT", blockPath, htmlPage(), EndUploadError, noFileId},
        MissingId{"cloudUploadEmpty", true, "POST", cloudPath,
            ScriptedResponse::json({{"msg", "ok"}}, 206), StartUploadCloudError, noFileId}),
    zntest::RowName());

struct AcceptedStatus
{
    const char* name;
    int status;
};

ZNTEST_PRINT_ROW_AS_ITS_NAME(AcceptedStatus)

using AcceptedStatusTest = zntest::TableTest<RequestManagerTest, AcceptedStatus>;

TEST_P(AcceptedStatusTest, StartUploadReplyIsReadAndTheTaskGoesOn)
{
    ScriptedService service(server);
    const QString known = service.preload("known document");
    ScriptedResponse reply = ScriptedResponse::json({{QStringLiteral("fileid"), known}}, GetParam().status);
    server.on("PUT", startUploadPath, [reply](const RecordedRequest&) { return reply; });
    // Must be the same bytes as preloaded above, because the output is compared with the
    // conversion of that content.
    addDocument(QStringLiteral("known.docx"), "known document");

    start();
    ASSERT_TRUE(waitForEnd());

    EXPECT_TRUE(finished());
    EXPECT_TRUE(errors.isEmpty());
    EXPECT_EQ(output(0), ScriptedService::convert("known document"));
}

// 201 and 206 stand beside 200 here, while 204 belongs to the failures in StatusFailureTest, so
// the 2xx range as a whole is not what counts.
INSTANTIATE_TEST_SUITE_P(Statuses, AcceptedStatusTest,
    ::testing::Values(
        AcceptedStatus{"ok200", 200}, AcceptedStatus{"created201", 201}, AcceptedStatus{"partial206", 206}),
    zntest::RowName());

// --- Reply validation: the scheme decides whether the status counts ---------------------------

struct SchemeCase
{
    const char* name;
    QString scheme;
    // True if the 500 should end the task, false if the body should be read as though the status
    // were fine.
    bool statusExamined;
};

ZNTEST_PRINT_ROW_AS_ITS_NAME(SchemeCase)

using SchemeTest = zntest::TableTest<RequestManagerTest, SchemeCase>;

// Every reply of the run is a 500 that still carries what the engine needs.
TEST_P(SchemeTest, StatusIsExaminedOnlyForExactlyHttpOrHttps)
{
    // Builds a handler for one JSON body: the outer call copies the body into the returned lambda,
    // which runs after the outer call has returned.
    const auto refused = [](const QJsonObject& body) {
        return [body](const RecordedRequest&) { return ScriptedResponse::json(body, 500); };
    };
    server.on("PUT", startUploadPath, refused({{QStringLiteral("fileid"), QStringLiteral("F-known")}}));
    server.on("POST", QStringLiteral("/api/v5/commit/.*"),
        refused({{QStringLiteral("jobid"), QStringLiteral("J-1")}}));
    server.on("GET", QStringLiteral("/api/v5/query/J-1"), refused({{QStringLiteral("progress"), 100}}));
    task.scheme = GetParam().scheme;
    // Without a storage type the run ends after the query, so no download route is needed.
    task.storageType.clear();
    addDocument(QStringLiteral("doc.docx"), "content");

    start();
    ASSERT_TRUE(waitForEnd());

    // With "http" the first 500 ends the task: one request, and the whole JSON body as the
    // message. With "HTTP" or "Http" the same replies carry the run through commit and query to
    // its end.
    if (GetParam().statusExamined) {
        EXPECT_EQ(firstError(),
            std::make_tuple(
                int(StartUploadError), QStringLiteral("500"), QStringLiteral("{\"fileid\":\"F-known\"}")));
        EXPECT_EQ(server.requestCount(), 1);
        return;
    }
    EXPECT_TRUE(errors.isEmpty());
    EXPECT_TRUE(finished());
    const QList<RecordedRequest> commits = requestsTo("POST", QStringLiteral("/api/v5/commit/"));
    ASSERT_EQ(commits.size(), 1);
    // The id in the commit came out of a 500 reply, which proves that the body was read and used.
    EXPECT_TRUE(commits.first().body.contains("\"F-known\""));
}

// The comparison is case-sensitive: a scheme that differs from "http" in case alone turns the
// status check off.
INSTANTIATE_TEST_SUITE_P(Schemes, SchemeTest,
    ::testing::Values(SchemeCase{"lowerCase", QStringLiteral("http"), true},
        SchemeCase{"capitals", QStringLiteral("HTTP"), false},
        SchemeCase{"mixedCase", QStringLiteral("Http"), false}),
    zntest::RowName());

// --- Reply validation: network errors -------------------------------------------------------

struct NetworkFailure
{
    const char* name;
    bool cloud;
    // The row with capitals shows that a broken transfer is an error even where the status is not
    // examined.
    QString scheme;
    QByteArray method;
    QString path;
    // Its number is the expected error code: RemoteHostClosedError is 2 in Qt, so the signal
    // carries "2".
    QNetworkReply::NetworkError error;
};

ZNTEST_PRINT_ROW_AS_ITS_NAME(NetworkFailure)

using NetworkFailureTest = zntest::TableTest<RequestManagerTest, NetworkFailure>;

TEST_P(NetworkFailureTest, RaisesNetworkErrorWithTheErrorNumber)
{
    const NetworkFailure& row = GetParam();
    ScriptedResponse dropped;
    dropped.dropConnection = true;
    server.on(row.method, row.path, [dropped](const RecordedRequest&) { return dropped; });
    ScriptedService service(server);
    task.scheme = row.scheme;

    ASSERT_NO_FATAL_FAILURE(runToTheOnlyError(row.cloud));

    // The reply announced a body of one byte and closed before it.
    EXPECT_EQ(firstError(), std::make_tuple(int(NetworkError), QString::number(row.error),
                                            QStringLiteral("transfer closed with 1 bytes remaining to read")));
    EXPECT_EQ(server.requests().last().method, row.method);
    expectAllFilesClosed();
}

INSTANTIATE_TEST_SUITE_P(Transfers, NetworkFailureTest,
    ::testing::Values(NetworkFailure{"startUploadDropped", false, QStringLiteral("http"), "PUT",
                          startUploadPath, QNetworkReply::RemoteHostClosedError},
        NetworkFailure{"dataBlockDropped", false, QStringLiteral("http"), "POST", blockPath,
            QNetworkReply::RemoteHostClosedError},
        NetworkFailure{"endUploadDropped", false, QStringLiteral("http"), "PUT", blockPath,
            QNetworkReply::RemoteHostClosedError},
        NetworkFailure{"cloudUploadDropped", true, QStringLiteral("http"), "POST", cloudPath,
            QNetworkReply::RemoteHostClosedError},
        NetworkFailure{"droppedUnderCapitalScheme", false, QStringLiteral("HTTP"), "PUT", startUploadPath,
            QNetworkReply::RemoteHostClosedError}),
    zntest::RowName());

TEST_F(RequestManagerTest, ServiceNotListeningRaisesNetworkError)
{
    // Listening without a port number makes the system choose a free one; closing the server again
    // leaves a port where a connection is refused.
    QTcpServer closed;
    ASSERT_TRUE(closed.listen(QHostAddress::LocalHost));
    // Read before close(), after which serverPort() returns 0.
    task.port = QString::number(closed.serverPort());
    closed.close();
    addTwoDocuments();

    start();
    ASSERT_TRUE(waitForEnd());

    ASSERT_EQ(errors.count(), 1);
    EXPECT_EQ(std::get<0>(firstError()), int(NetworkError));
    EXPECT_EQ(std::get<1>(firstError()), QString::number(QNetworkReply::ConnectionRefusedError));
    // Compares the beginning of the message alone; what follows the port number is left open.
    EXPECT_TRUE(std::get<2>(firstError()).startsWith(
        QStringLiteral("Failed to connect to 127.0.0.1 port %1").arg(task.port)))
        << std::get<2>(firstError()).toStdString();
    expectAllFilesClosed();
}

// --- Replies that are no longer pending --------------------------------------------------------

// A start that comes while the last task is still being cancelled waits for that end, so
// the old cancellation never touches the new task's uploads.
TEST_F(RequestManagerTest, StartRightAfterAStopWaitsForTheCancelThenRuns)
{
    ScriptedService service(server);
    // Shared with the handler, which has to count across both runs; atomic because the server may
    // call handlers outside the test's thread.
    auto blocks = std::make_shared<std::atomic<int>>(0);
    server.on("POST", blockPath, [blocks](const RecordedRequest&) {
        // The first run's block is held until its abort; the second run's goes through.
        ScriptedResponse reply = ScriptedResponse::json({{QStringLiteral("currentsize"), 21}});
        reply.delayMs = ++*blocks == 1 ? 60000 : 0;
        return reply;
    });
    server.on("DELETE", blockPath, [](const RecordedRequest&) {
        ScriptedResponse reply = ScriptedResponse::json({});
        reply.delayMs = 300;
        return reply;
    });
    // These are 21 bytes, the number that the block reply above gives as "currentsize", which thus
    // says that the whole document has arrived after one block.
    const QByteArray document("document of both runs");
    addDocument(QStringLiteral("doc.docx"), document);

    start();
    // The start upload and the first block have arrived, so upload U1 is open and the stop has
    // something to cancel.
    ASSERT_TRUE(server.waitForRequests(2));
    manager.onStop();
    start();
    // The stop's cancel may be on the wire already; the second start must not be.
    EXPECT_EQ(requestsTo("PUT", QStringLiteral("/api/v5/upload")).size(), 1);
    ASSERT_TRUE(zntest::waitFor([this] { return finished() || !errors.isEmpty(); }));

    EXPECT_TRUE(errors.isEmpty()) << "error " << std::get<0>(firstError()) << " code "
                                  << std::get<1>(firstError()).toStdString();
    EXPECT_EQ(cancelFinished.count(), 1);
    EXPECT_EQ(output(0), ScriptedService::convert(document));
    const QList<RecordedRequest> requests = server.requests();
    // Indexes 0 and 1 are the first run's start upload and block, so the DELETE of U1 must be at 2
    // and the second run's start upload at 3. The size check keeps at(3) within the list.
    ASSERT_GE(requests.size(), 4);
    EXPECT_EQ(zntest::requestLine(requests.at(2)), "DELETE /api/v5/upload/U1");
    EXPECT_EQ(zntest::requestLine(requests.at(3)), "PUT /api/v5/upload");
    // A single cancel means that the new run's own upload was left alone.
    EXPECT_EQ(requestsTo("DELETE", QStringLiteral("/api/v5/upload")).size(), 1);
}

// --- Stop ------------------------------------------------------------------------------------

// A second start while a task runs waits for its end; a stop that comes meanwhile is the
// waiting start's, which then ends as cancelled without a request, and the first task runs on.
struct HeldStartCase
{
    const char* name;
    // If set, a stop follows the second start while the first task is still running.
    bool stopTheHeldStart;
};

ZNTEST_PRINT_ROW_AS_ITS_NAME(HeldStartCase)

using HeldStartTest = zntest::TableTest<RequestManagerTest, HeldStartCase>;

TEST_P(HeldStartTest, SecondStartWaitsForTheFirstTasksEnd)
{
    ScriptedService service(server);
    addDocument(QStringLiteral("first.docx"), "the first document");
    start();
    // Kept because task.files is cleared for the second start, while the first output's path is
    // still needed for the check below.
    const ZnTransferTask firstTask = task;
    task.files.clear();
    addDocument(QStringLiteral("second.docx"), "the second document");
    manager.onStart(task);
    if (GetParam().stopTheHeldStart)
        manager.onStop();

    ASSERT_TRUE(zntest::waitFor([this] {
        // A stopped second start brings no TransferFinished, so one such step is then the end to
        // wait for; otherwise both tasks must finish. An error also ends the wait, which saves
        // running into the time limit.
        return stepList().count(TransferFinished) == (GetParam().stopTheHeldStart ? 1 : 2)
               || !errors.isEmpty();
    }));
    // Gives a second task that should not run the time to show itself.
    zntest::settle(300);

    EXPECT_TRUE(errors.isEmpty()) << zntest::describe(firstError());
    EXPECT_EQ(zntest::contentOf(firstTask.files.at(0).second), ScriptedService::convert("the first document"));
    QList<RecordedRequest> startUploads = requestsTo("PUT", startUploadPath);
    // requestsTo() also returns end uploads, whose paths begin the same way, such as
    // /api/v5/upload/U1. They are dropped so that one entry is left per file started.
    startUploads.erase(std::remove_if(startUploads.begin(), startUploads.end(),
                                      [](const RecordedRequest& r) { return r.path != "/api/v5/upload"; }),
                       startUploads.end());
    if (GetParam().stopTheHeldStart) {
        // The stop ended just the waiting start, so there is one cancel signal next to the first
        // task's normal end, and no output file for the second.
        EXPECT_EQ(cancelFinished.count(), 1);
        EXPECT_EQ(stepList().count(TransferFinished), 1);
        EXPECT_EQ(startUploads.size(), 1);
        EXPECT_FALSE(QFile::exists(task.files.at(0).second));
        return;
    }
    EXPECT_EQ(cancelFinished.count(), 0);
    EXPECT_EQ(output(0), ScriptedService::convert("the second document"));
    // The second task's first request comes after the first task's last.
    ASSERT_EQ(startUploads.size(), 2);
    const QList<RecordedRequest> all = server.requests();
    // Stays -1 if the second document never reached the wire. The check for more than 0 covers
    // that and also ensures that a request before it exists.
    int secondStart = -1;
    for (int i = 0; i < all.size(); ++i) {
        if (zntest::fileNameOnWire(all.at(i)) == QStringLiteral("second.docx"))
            secondStart = i;
    }
    ASSERT_GT(secondStart, 0);
    EXPECT_EQ(all.at(secondStart - 1).method, QByteArray("GET"));
    EXPECT_TRUE(all.at(secondStart - 1).path.startsWith("/api/v5/download/"));
}

INSTANTIATE_TEST_SUITE_P(Starts, HeldStartTest,
    ::testing::Values(HeldStartCase{"runsAfterTheFirst", false}, HeldStartCase{"stoppedBeforeItsTurn", true}),
    zntest::RowName());

// The start-upload in flight may open an upload, so it is let finish; with content the
// service knew, nothing is left to cancel, and nothing of the chain follows.
TEST_F(RequestManagerTest, StopLetsTheStartUploadFinishAndActsOnNothingElse)
{
    // The delayed route goes first: the service's own would answer at once.
    auto known = std::make_shared<QString>();
    // The route must be set before the service exists, yet the file id comes from that service.
    // The handler therefore reads the id through the shared pointer when the request arrives,
    // after it has been filled in below.
    server.on("PUT", startUploadPath, [known](const RecordedRequest&) {
        ScriptedResponse reply = ScriptedResponse::json({{QStringLiteral("fileid"), *known}});
        reply.delayMs = 500;
        return reply;
    });
    ScriptedService service(server);
    *known = service.preload("content");
    addDocument(QStringLiteral("doc.docx"), "content");

    start();
    ASSERT_TRUE(server.waitForRequests(1));
    ASSERT_EQ(probe.pendingRequests().size(), 1);
    manager.onStop();

    EXPECT_TRUE(probe.stopped());
    // The stop empties the pending list at once although the start upload is still on its way. The
    // end of the cancel is held back until that reply has come, about 500 ms later.
    EXPECT_TRUE(probe.pendingRequests().isEmpty());
    EXPECT_EQ(cancelFinished.count(), 0);
    ASSERT_TRUE(zntest::waitFor([this] { return cancelFinished.count() > 0; }));
    zntest::settle(300);
    EXPECT_EQ(cancelFinished.count(), 1);
    // The reply named a file id and opened no upload, so no DELETE follows.
    EXPECT_EQ(server.requestCount(), 1);
    EXPECT_TRUE(errors.isEmpty());
    EXPECT_EQ(stepList(), QList<ZnTransferStep>{UploadStarted});
    EXPECT_TRUE(probe.commitQueue().isEmpty());
}

struct StopWithoutUpload
{
    const char* name;
    // False stops a manager that never had a task.
    bool runTask;
    // Routes that answer before the scripted service's own.
    std::function<void(zntest::TestServer&)> routes;
    // DELETE paths expected after the stop; empty where no upload was left open.
    QList<QByteArray> cancelPaths;
};

ZNTEST_PRINT_ROW_AS_ITS_NAME(StopWithoutUpload)

using StopWithoutUploadTest = zntest::TableTest<RequestManagerTest, StopWithoutUpload>;

TEST_P(StopWithoutUploadTest, CancelsOnlyUploadsStillOpenThenFinishesTheCancel)
{
    const StopWithoutUpload& row = GetParam();
    row.routes(server);
    ScriptedService service(server);
    if (row.runTask) {
        addTwoDocuments();
        start();
        ASSERT_TRUE(waitForEnd());
    }
    // Taken after the task has ended, so the checks below see just what the stop itself sent or
    // raised.
    const int requestsBeforeStop = server.requestCount();
    const int errorsBeforeStop = errors.count();

    manager.onStop();
    ASSERT_TRUE(zntest::waitFor([this] { return cancelFinished.count() > 0; }));
    zntest::settle();

    EXPECT_EQ(cancelFinished.count(), 1);
    EXPECT_EQ(errors.count(), errorsBeforeStop);
    EXPECT_EQ(cancelsAfter(requestsBeforeStop), row.cancelPaths);
}

// A real function for rows with nothing to set: calling an empty std::function would throw.
void noRoutes(zntest::TestServer&) { }

// With its start upload refused the task opens no upload, so the later stop has nothing to cancel.
void refuseStartUpload(zntest::TestServer& server)
{
    server.on("PUT", startUploadPath, [](const RecordedRequest&) { return ScriptedResponse::json({}, 500); });
}

// Both start uploads come before the first block, so U1 and U2 are open when that block is
// refused.
void refuseDataBlock(zntest::TestServer& server)
{
    server.on("POST", blockPath, [](const RecordedRequest&) { return ScriptedResponse::json({}, 500); });
}

// In a finished run the end uploads have closed both uploads, so the stop sends nothing. It still
// signals the end of the cancel, even when there was no task at all.
INSTANTIATE_TEST_SUITE_P(Moments, StopWithoutUploadTest,
    ::testing::Values(StopWithoutUpload{"beforeAnyTask", false, noRoutes, {}},
        StopWithoutUpload{"afterTheTaskFinished", true, noRoutes, {}},
        StopWithoutUpload{"afterAStartUploadError", true, refuseStartUpload, {}},
        // Both uploads were opened; as far as the service knows they still run.
        StopWithoutUpload{
            "afterADataBlockError", true, refuseDataBlock, {"/api/v5/upload/U1", "/api/v5/upload/U2"}}),
    zntest::RowName());

}  // namespace
