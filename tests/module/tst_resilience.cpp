// A task through the loaded module against a service whose line is bad: connections that
// break off and answers of 503. Every request that may be repeated is, and the host sees
// the task end as if nothing had happened, only later.

#include "support/FaultPlan.h"
#include "support/QtPrinters.h"
#include "support/RecordedRequests.h"
#include "support/RecordingObserver.h"
#include "support/ScopedEnvironment.h"
#include "support/ScriptedService.h"
#include "support/StagingDirectory.h"
#include "support/TableRows.h"
#include "support/TestContent.h"
#include "support/TestServer.h"
#include "support/LoadedModule.h"
#include "support/Wait.h"

#include <zntransfer/IZnTransferService.h>
#include <zntransfer/ZnTransferTaskError.h>
#include <zntransfer/orbCreateServiceInstance.h>

#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QLibrary>
#include <QNetworkReply>
#include <QTemporaryDir>

#include <algorithm>
#include <iostream>
#include <memory>

namespace {

using zntest::FaultPlan;
using zntest::RecordedRequest;
using zntest::RecordingObserver;
using zntest::ScopedEnvironment;
using zntest::ScriptedService;
using zntest::TestServer;
using zntest::contentOf;
using zntest::settle;
using zntest::waitFor;
using Fault = FaultPlan::Fault;

// The waits between four attempts: at most 0.5 s, 1 s and 2 s.
constexpr int longestBackoffsMs = 500 + 1000 + 2000;
// What a loaded machine may add to a task of a few requests on loopback.
constexpr int marginMs = 5000;
// Shared by the scripted service and the document: three full blocks and the 7 bytes of "the end"
// make 12295 bytes, sent as four data blocks.
constexpr int blockSize = 4096;

// A document of three blocks and a bit, each block of its own bytes.
QByteArray document()
{
    QByteArray bytes;
    // One letter per block, so a block repeated from the wrong offset has other bytes and shows up
    // in the comparison of bodies and of the result.
    for (char block = 'a'; block <= 'c'; ++block)
        bytes += QByteArray(blockSize, block);
    return bytes + "the end";
}

// Common ground of the tests below: each adds its faults, creates the service, starts one task,
// waits for the end call and then reads the server's record. The faults go in before the task
// starts, since some are meant for its very first request.
class Resilience : public ::testing::Test
{
protected:
    // The network settings are read when the service makes its channels.
    std::unique_ptr<IZnTransferService> createService()
    {
        auto created = zntest::createModuleService(&observer);
        EXPECT_TRUE(created) << zntest::loadedModule().errorString().toStdString();
        return created;
    }

    ZnTransferTask localTask()
    {
        const QString input = inputDir.filePath(QStringLiteral("report.txt"));
        EXPECT_TRUE(zntest::writeFile(input, document()));
        ZnTransferTask task = baseTask();
        task.files.append({input, input + QStringLiteral(".out")});
        return task;
    }

    // Its result stays in the service's storage: the task ends after the query.
    ZnTransferTask cloudTask() const
    {
        // The task lists no files, so nothing is staged and there is no local result to compare at
        // its end.
        ZnTransferTask task = baseTask();
        task.cloudUpload = true;
        task.storageType = QStringLiteral("kept");
        return task;
    }

    ZnTransferTask baseTask() const { return zntest::scriptedServiceTask(server); }

    bool waitForEnd(int timeoutMs)
    {
        return waitFor([this] { return !observer.endCalls().isEmpty(); }, timeoutMs);
    }

    QList<RecordedRequest> requestsOfKind(const QByteArray& method, const QString& pattern) const
    {
        // Anchored, so the whole path has to match: "/api/v5/upload" finds the start of an upload
        // but not "/api/v5/upload/F1". The query string is recorded apart from the path and plays
        // no part.
        const QRegularExpression path(QRegularExpression::anchoredPattern(pattern));
        return zntest::requestsWhere(server, [&](const RecordedRequest& request) {
            return request.method == method && path.match(QString::fromLatin1(request.path)).hasMatch();
        });
    }

    void expectProgressMonotone() const
    {
        const QList<int> figures = observer.progressFigures();
        EXPECT_TRUE(std::is_sorted(figures.cbegin(), figures.cend()))
            << "progress went back: " << QStringList([&] {
                   // The list of figures is put together only when the check fails, as gtest
                   // evaluates streamed text just in that case.
                   QStringList texts;
                   for (int figure : figures)
                       texts.append(QString::number(figure));
                   return texts;
               }()).join(QLatin1Char(' ')).toStdString();
    }

    QTemporaryDir inputDir;
    const zntest::StagingDirectory staging;
    // Declared before the scripted service and the fault plan, which are built on it, so it is
    // destroyed after them.
    TestServer server;
    ScriptedService service{server, blockSize};
    FaultPlan faults{server};
    RecordingObserver observer;
};

// --- one fault on each request kind ---------------------------------------------------------

struct KindRow
{
    const char* name;
    QByteArray method;
    const char* pattern;
    int nth;  // which request of the kind meets the fault
    // Chooses the task without local files, whose upload starts at a path of its own; the check of
    // the written result is then left out.
    bool cloud;
    Fault fault;
};

ZNTEST_PRINT_ROW_AS_ITS_NAME(KindRow)

using OneFault = zntest::TableTest<Resilience, KindRow>;

// Lets one request fail, then checks both sides: the host sees one normal end with rising
// progress, and the server's record shows the failed request again with the same content.
TEST_P(OneFault, TaskCompletesAndTheServiceSawTheRepeat)
{
    const KindRow& row = GetParam();
    faults.add(row.method, QString::fromLatin1(row.pattern), row.fault, row.nth);
    const ZnTransferTask task = row.cloud ? cloudTask() : localTask();
    auto transfer = createService();
    QElapsedTimer clock;
    clock.start();

    transfer->startTransferTask(task);

    // Allows 3500 ms of waits and 5000 ms of margin, 8.5 s in all. A single fault should need only
    // the first of the three waits.
    ASSERT_TRUE(waitForEnd(longestBackoffsMs + marginMs));
    const qint64 elapsed = clock.elapsed();
    std::cout << "the task took " << elapsed << " ms" << std::endl;
    settle();
    ASSERT_EQ(observer.endCalls().size(), 1);
    // If the task ended with an error, its third argument, the message, is printed with the
    // failure.
    EXPECT_EQ(observer.endCalls().at(0).method, QLatin1String("onTransferProgress"))
        << observer.endCalls().at(0).arguments.value(2).toString().toStdString();
    EXPECT_EQ(observer.progressFigures().last(), 100);
    expectProgressMonotone();
    if (!row.cloud) {
        EXPECT_EQ(contentOf(task.files.at(0).second), ScriptedService::convert(document()));
    }
    EXPECT_TRUE(staging.entries().isEmpty());

    // Proves that the fault really struck; without it, a pattern that matched no request would let
    // the row pass with nothing tested.
    EXPECT_EQ(faults.faultsMet(), 1);
    const QList<RecordedRequest> ofKind = requestsOfKind(row.method, QString::fromLatin1(row.pattern));
    // The faulted request is at index nth - 1 and its repeat at nth. For the second data block,
    // nth is 2, so at least three requests must be on record and those at 1 and 2 are compared.
    ASSERT_GT(ofKind.size(), row.nth) << "the request that met the fault was not sent again";
    const RecordedRequest& faulted = ofKind.at(row.nth - 1);
    const RecordedRequest& repeat = ofKind.at(row.nth);
    EXPECT_EQ(repeat.path, faulted.path);
    EXPECT_EQ(repeat.query, faulted.query);
    EXPECT_EQ(repeat.header("Upload-Part"), faulted.header("Upload-Part")) << "the same part";
    EXPECT_EQ(repeat.header("Range"), faulted.header("Range")) << "the same range";
    // Compared inside EXPECT_TRUE, so a mismatch doesn't print two blocks of 4096 bytes.
    EXPECT_TRUE(repeat.body == faulted.body) << "the same bytes at the same offset";
    if (row.fault == Fault::UnavailableRetryAfter) {
        // Only a lower bound: the time runs from the start of the task and so includes its other
        // requests as well.
        EXPECT_GE(elapsed, 1000) << "Retry-After was not waited out";
    }
}

// Blocks and ranges are the second of their kind, the others the first.
#define KIND_ROWS(fault, suffix)                                                                  \
    KindRow{"StartUpload" suffix, "PUT", "/api/v5/upload", 1, false, fault},                      \
        KindRow{"DataBlock" suffix, "POST", "/api/v5/upload/[^/]+", 2, false, fault},             \
        KindRow{"EndUpload" suffix, "PUT", "/api/v5/upload/[^/]+", 1, false, fault},              \
        KindRow{"Query" suffix, "GET", "/api/v5/query/.*", 1, false, fault},                      \
        KindRow{"Download" suffix, "GET", "/api/v5/download/.*", 1, false, fault}

// Three faults on five kinds of request and five single rows make 20 cases; the suffix joins the
// kind's name, as in DataBlock_Dropped. The commit has no dropped row, because a broken connection
// leaves open whether a job was made, and a repeat could make a second one.
INSTANTIATE_TEST_SUITE_P(
    Kinds, OneFault,
    ::testing::Values(KIND_ROWS(Fault::DropBeforeApplied, "_Dropped"),
                      KIND_ROWS(Fault::Unavailable, "_Unavailable"),
                      KIND_ROWS(Fault::UnavailableRetryAfter, "_UnavailableWithRetryAfter"),
                      // A POST that says the service did not take it is sent again.
                      KindRow{"Commit_Unavailable", "POST", "/api/v5/commit/.*", 1, false,
                              Fault::Unavailable},
                      KindRow{"Commit_UnavailableWithRetryAfter", "POST", "/api/v5/commit/.*", 1,
                              false, Fault::UnavailableRetryAfter},
                      KindRow{"StartUploadCloud_Unavailable", "POST", "/api/v5/divedu/upload", 1,
                              true, Fault::Unavailable},
                      KindRow{"StartUploadCloud_UnavailableWithRetryAfter", "POST",
                              "/api/v5/divedu/upload", 1, true, Fault::UnavailableRetryAfter},
                      // The range's first half is in the output's part file already: the
                      // repeat writes it again from its first byte.
                      KindRow{"Download_CutMidway", "GET", "/api/v5/download/.*", 1, false,
                              Fault::CutMidway}),
    zntest::RowName());

// --- cancels after a stop -------------------------------------------------------------------

struct CancelRow
{
    const char* name;
    QByteArray inFlightMethod;  // answered late, so the stop finds it in flight
    const char* inFlightPattern;
    int inFlightNth;
    // The path of the DELETE that the stop should cause. It may equal the path of the request in
    // flight, where only the method tells the two apart.
    const char* cancelPattern;
};

ZNTEST_PRINT_ROW_AS_ITS_NAME(CancelRow)

using DroppedCancel = zntest::TableTest<Resilience, CancelRow>;

// Two faults work together: the first holds a request open so that the stop comes at a known
// stage, the second breaks the connection of the first cancel that follows.
TEST_P(DroppedCancel, CancelIsSentAgainAndTheStopEnds)
{
    const CancelRow& row = GetParam();
    faults.add(row.inFlightMethod, QString::fromLatin1(row.inFlightPattern), Fault::Late, row.inFlightNth);
    faults.add("DELETE", QString::fromLatin1(row.cancelPattern), Fault::DropBeforeApplied);
    auto transfer = createService();
    transfer->startTransferTask(localTask());
    // No DELETE is sent before the stop, so the one fault met here has to be the late answer.
    ASSERT_TRUE(waitFor([&] { return faults.faultsMet() == 1; }));

    transfer->cancelTransferTask();

    ASSERT_TRUE(waitForEnd(longestBackoffsMs + marginMs));
    settle();
    ASSERT_EQ(observer.endCalls().size(), 1);
    EXPECT_EQ(observer.endCalls().at(0).method, QLatin1String("onTransferCancelFinished"));
    const QList<RecordedRequest> cancels = requestsOfKind("DELETE", QString::fromLatin1(row.cancelPattern));
    // One cancel that was dropped and one repeat. A third would mean that the service went on
    // after its cancel had been accepted.
    ASSERT_EQ(cancels.size(), 2);
    EXPECT_EQ(cancels.at(1).path, cancels.at(0).path);
    EXPECT_TRUE(staging.entries().isEmpty());
}

// The stage decides what is cancelled: between data blocks it is the upload, and once the job is
// being queried it is the job.
INSTANTIATE_TEST_SUITE_P(
    Cancels, DroppedCancel,
    ::testing::Values(CancelRow{"CancelDataBlockUpload", "POST", "/api/v5/upload/[^/]+", 2,
                                "/api/v5/upload/[^/]+"},
                      CancelRow{"CancelJob", "GET", "/api/v5/query/.*", 1, "/api/v5/cancel/.*"}),
    zntest::RowName());

// --- faults that retries do not cure ------------------------------------------------------

TEST_F(Resilience, DropOfEveryAttemptEndsWithTheNetworkErrorAfterTheConfiguredAttempts)
{
    faults.add("GET", QStringLiteral("/api/v5/query/.*"), Fault::DropBeforeApplied, 1,
               FaultPlan::every);
    auto transfer = createService();
    QElapsedTimer clock;

    transfer->startTransferTask(localTask());
    ASSERT_TRUE(waitFor([&] { return !requestsOfKind("GET", "/api/v5/query/.*").isEmpty(); }));
    // Started at the first query and not with the task, so the time covers the four attempts and
    // their three waits without the upload before them.
    clock.start();

    ASSERT_TRUE(waitForEnd(longestBackoffsMs + marginMs));
    const qint64 elapsed = clock.elapsed();
    std::cout << "four attempts took " << elapsed << " ms (bound " << longestBackoffsMs
              << " ms of waits)" << std::endl;
    settle();
    ASSERT_EQ(observer.endCalls().size(), 1);
    const zntest::ObserverCall end = observer.endCalls().at(0);
    EXPECT_EQ(end.method, QLatin1String("onTransferError"));
    EXPECT_EQ(end.arguments.value(0).toInt(), int(NetworkError));
    // With no HTTP answer there is no status to report, so the second argument holds Qt's network
    // error number as text.
    EXPECT_EQ(end.arguments.value(1).toString(), QString::number(QNetworkReply::RemoteHostClosedError));
    EXPECT_TRUE(end.arguments.value(2).toString().endsWith(QLatin1String("(gave up after 4 attempts)")))
        << end.arguments.value(2).toString().toStdString();
    // One first attempt and three repeats, matching the number named in the message.
    EXPECT_EQ(requestsOfKind("GET", "/api/v5/query/.*").size(), 4);
    EXPECT_LT(elapsed, longestBackoffsMs + marginMs);
    EXPECT_TRUE(staging.entries().isEmpty());
}

TEST_F(Resilience, StopDuringABackoffWaitCancelsAtOnce)
{
    faults.add("GET", QStringLiteral("/api/v5/query/.*"), Fault::UnavailableFor20s);
    auto transfer = createService();
    transfer->startTransferTask(localTask());
    ASSERT_TRUE(waitFor([&] { return faults.faultsMet() == 1; }));
    settle(100);  // the 503 is in and its wait has begun
    QElapsedTimer clock;
    clock.start();

    // No request is in flight at this moment, so no answer can wake the service; the stop itself
    // has to end the wait.
    transfer->cancelTransferTask();

    ASSERT_TRUE(waitForEnd(marginMs));
    const qint64 elapsed = clock.elapsed();
    std::cout << "cancelled " << elapsed << " ms after the stop" << std::endl;
    EXPECT_EQ(observer.endCalls().at(0).method, QLatin1String("onTransferCancelFinished"));
    EXPECT_LT(elapsed, 1000) << "the stop waited for the backoff";
    // The commit went through before the query failed, so the job exists and has to be cancelled
    // at the service too.
    EXPECT_EQ(requestsOfKind("DELETE", "/api/v5/cancel/J1").size(), 1) << "the job is cancelled";
    // Gives a query left over from the interrupted wait time to show up before the queries are
    // counted.
    settle(300);
    EXPECT_EQ(requestsOfKind("GET", "/api/v5/query/.*").size(), 1) << "a query after the stop";
}

TEST_F(Resilience, CommitWhoseAnswerBreaksOffIsNotSentAgain)
{
    // The service has made the job, but its answer is lost. From the client's side a repeat would
    // look harmless, yet it would start a second conversion.
    faults.add("POST", QStringLiteral("/api/v5/commit/.*"), Fault::DropAfterApplied);
    auto transfer = createService();

    transfer->startTransferTask(localTask());

    ASSERT_TRUE(waitForEnd(longestBackoffsMs + marginMs));
    settle();
    ASSERT_EQ(observer.endCalls().size(), 1);
    const zntest::ObserverCall end = observer.endCalls().at(0);
    EXPECT_EQ(end.method, QLatin1String("onTransferError"));
    EXPECT_EQ(end.arguments.value(0).toInt(), int(NetworkError));
    EXPECT_EQ(end.arguments.value(1).toString(), QString::number(QNetworkReply::RemoteHostClosedError));
    EXPECT_EQ(requestsOfKind("POST", "/api/v5/commit/.*").size(), 1) << "a second job was made";
    // The job's id was in the lost answer, so there is nothing to query.
    EXPECT_TRUE(requestsOfKind("GET", "/api/v5/query/.*").isEmpty());
}

TEST_F(Resilience, WithoutRetriesOneUnavailableEndsTheTaskAsBefore)
{
    // Has to stand before createService(), as the setting is read when the service makes its
    // channels.
    const ScopedEnvironment retries("ZNTRANSFER_RETRIES", "0");
    faults.add("PUT", QStringLiteral("/api/v5/upload"), Fault::Unavailable);
    auto transfer = createService();

    transfer->startTransferTask(localTask());

    // With no repeats there are no waits to allow for, so the margin alone is the limit.
    ASSERT_TRUE(waitForEnd(marginMs));
    settle();
    ASSERT_EQ(observer.endCalls().size(), 1);
    EXPECT_EQ(observer.endCalls().at(0).method, QLatin1String("onTransferError"));
    // The message is the bare body of the answer, without the note on attempts that a task adds
    // after giving up on its repeats.
    EXPECT_EQ(observer.endCalls().at(0).arguments,
              (QVariantList{int(StartUploadError), QStringLiteral("503"),
                            QStringLiteral(R"({"msg":"draining"})")}));
    EXPECT_EQ(requestsOfKind("PUT", "/api/v5/upload").size(), 1);
}

} // namespace
