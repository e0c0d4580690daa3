/*
 * Runs whole conversion tasks through the engine against a scripted service and compares what the
 * task signals with what went over the wire. The table tests fill the fixture's task from a row,
 * start it, wait for its end, then check errors, step numbers and the exact request sequence; the
 * single tests cover a cloud source whose result would have to be fetched, a task with no
 * documents, and a second task on the same engine. The service has to exist, and hold its
 * preloaded documents, before the task starts.
 */
#include "engine/EngineFixture.h"
#include "support/ScriptedService.h"
#include "support/TableRows.h"

#include <QJsonObject>

#include <string>
#include <vector>

using zntest::RecordedRequest;
using zntest::ScriptedService;
using zntest::describe;
using zntest::requestLines;

namespace {

// Joins the expected lines into one text so that a mismatch shows the whole request sequence as a
// line diff. An empty list gives an empty text.
std::string lines(const QStringList& expected)
{
    return expected.join(QLatin1Char('\n')).toStdString();
}

struct Document
{
    QByteArray content;
    bool heldByService;  // the service knows it by its MD5 before the task starts
};

struct ChainCase
{
    const char* name;
    QList<Document> documents;
    // Bytes per block as the service hands them out. It decides how many block requests a document
    // needs: 10 bytes at 4 are sent as 4, 4 and 2.
    int blockSize;
    // Every request of the run in the order it reaches the server, so an extra, missing or
    // reordered request fails the row.
    QStringList wire;
};

// GoogleTest dumps the raw bytes of a parameter it has no printer for, which would say nothing
// about a row full of Qt containers.
ZNTEST_PRINT_ROW_AS_ITS_NAME(ChainCase)

using MainChain = zntest::TableTest<zntest::EngineTest, ChainCase>;

TEST_P(MainChain, ConvertsEveryDocumentInOrder)
{
    const ChainCase& row = GetParam();
    ScriptedService service(server, row.blockSize);
    qint64 resultBytes = 0;
    for (int i = 0; i < row.documents.size(); ++i) {
        const Document& document = row.documents.at(i);
        addDocument(QStringLiteral("document%1.txt").arg(i), document.content);
        // Content known in advance is answered with a file id at the start request, so such a
        // document gets no upload id, no block and no end request.
        if (document.heldByService)
            service.preload(document.content);
        // The sum runs over all documents because the byte counts checked below belong to the
        // whole task, not to a single file.
        resultBytes += ScriptedService::convert(document.content).size();
    }

    start();
    // An error ends the wait successfully too, so only the error count that follows tells a good
    // end from a bad one.
    ASSERT_TRUE(waitForEnd());

    EXPECT_EQ(errors.count(), 0);
    // Runs that fetch no result lack the 6, as the cloud and the empty task below show.
    EXPECT_EQ(stepNumbers(), (std::vector<int>{0, 2, 3, 4, 6, 8}));
    for (int i = 0; i < row.documents.size(); ++i)
        EXPECT_EQ(output(i), ScriptedService::convert(row.documents.at(i).content)) << "document " << i;
    EXPECT_EQ(requestLines(server.requests()), lines(row.wire));
    // Stops here if no byte count was signalled, since last() needs a non-empty list.
    ASSERT_FALSE(downloadBytes.isEmpty());
    EXPECT_EQ(downloadBytes.last().at(0).toLongLong(), resultBytes);
    EXPECT_EQ(downloadBytes.last().at(1).toLongLong(), resultBytes);
}

// The phases do not interleave: all starts come first, then all blocks, all ends and all commits.
// In "ThreeDocuments" 5, 10 and 3 bytes at 4 per block make 2, 3 and 1 block requests. With the
// second document held by the service, the third one's upload becomes U2.
const ChainCase chainCases[] = {
    {"OneDocumentInOneBlock",
     {{"0123456789", false}},
     4096,
     {"PUT /api/v5/upload", "POST /api/v5/upload/U1", "PUT /api/v5/upload/U1",
      "POST /api/v5/commit/convert", "GET /api/v5/query/J1", "GET /api/v5/download/J1/R-J1"}},
    {"OneDocumentInThreeBlocks",
     {{"0123456789", false}},
     4,
     {"PUT /api/v5/upload", "POST /api/v5/upload/U1", "POST /api/v5/upload/U1",
      "POST /api/v5/upload/U1", "PUT /api/v5/upload/U1", "POST /api/v5/commit/convert",
      "GET /api/v5/query/J1", "GET /api/v5/download/J1/R-J1"}},
    // The job that finished last is fetched first, then the others in finishing order.
    {"ThreeDocuments",
     {{"first", false}, {"the second", false}, {"3rd", false}},
     4,
     {"PUT /api/v5/upload", "PUT /api/v5/upload", "PUT /api/v5/upload",
      "POST /api/v5/upload/U1", "POST /api/v5/upload/U1",
      "POST /api/v5/upload/U2", "POST /api/v5/upload/U2", "POST /api/v5/upload/U2",
      "POST /api/v5/upload/U3",
      "PUT /api/v5/upload/U1", "PUT /api/v5/upload/U2", "PUT /api/v5/upload/U3",
      "POST /api/v5/commit/convert", "POST /api/v5/commit/convert", "POST /api/v5/commit/convert",
      "GET /api/v5/query/J1", "GET /api/v5/query/J2", "GET /api/v5/query/J3",
      "GET /api/v5/download/J3/R-J3", "GET /api/v5/download/J1/R-J1",
      "GET /api/v5/download/J2/R-J2"}},
    // A known document is committed before the uploaded ones, so it gets the first job.
    {"SecondDocumentHeldByService",
     {{"first", false}, {"the second", true}, {"3rd", false}},
     4096,
     {"PUT /api/v5/upload", "PUT /api/v5/upload", "PUT /api/v5/upload",
      "POST /api/v5/upload/U1", "POST /api/v5/upload/U2",
      "PUT /api/v5/upload/U1", "PUT /api/v5/upload/U2",
      "POST /api/v5/commit/convert", "POST /api/v5/commit/convert", "POST /api/v5/commit/convert",
      "GET /api/v5/query/J1", "GET /api/v5/query/J2", "GET /api/v5/query/J3",
      "GET /api/v5/download/J3/R-J3", "GET /api/v5/download/J1/R-J1",
      "GET /api/v5/download/J2/R-J2"}},
    {"EveryDocumentHeldByService",
     {{"first", true}, {"the second", true}},
     4096,
     {"PUT /api/v5/upload", "PUT /api/v5/upload",
      "POST /api/v5/commit/convert", "POST /api/v5/commit/convert",
      "GET /api/v5/query/J1", "GET /api/v5/query/J2",
      "GET /api/v5/download/J2/R-J2", "GET /api/v5/download/J1/R-J1"}},
};

INSTANTIATE_TEST_SUITE_P(Engine, MainChain, ::testing::ValuesIn(chainCases), zntest::RowName());

struct CloudCase
{
    const char* name;
    QString spaceType;
    qint32 size;
    QString type;
    QString md5;
    QJsonObject params;
    const char* body;  // the start request's body, exactly as it goes out
};

ZNTEST_PRINT_ROW_AS_ITS_NAME(CloudCase)

using CloudStart = zntest::TableTest<zntest::EngineTest, CloudCase>;

// The file is already in cloud storage, so one start request replaces the start, block and end
// requests of a local document, and the commit follows directly.
TEST_P(CloudStart, StartsFromCloudStorageAndCommitsItsFile)
{
    const CloudCase& row = GetParam();
    ScriptedService service(server);
    task.cloudUpload = true;
    task.spaceType = row.spaceType;
    task.cloudSize = row.size;
    task.cloudType = row.type;
    task.cloudMd5 = row.md5;
    task.cloudParams = row.params;
    // Results that stay in the service's storage: the task ends after the query.
    task.storageType = QStringLiteral("kept");

    start();
    ASSERT_TRUE(waitForEnd());

    EXPECT_EQ(errors.count(), 0);
    EXPECT_EQ(stepNumbers(), (std::vector<int>{1, 8}));
    EXPECT_EQ(requestLines(server.requests()),
              lines({"POST /api/v5/divedu/upload", "POST /api/v5/commit/convert",
                     "GET /api/v5/query/J1"}));
    const QList<RecordedRequest> starts = requestsTo("POST", QStringLiteral("/api/v5/divedu/upload"));
    ASSERT_EQ(starts.size(), 1);
    // Compared byte for byte: keys in alphabetical order, four spaces per level, a newline at the
    // end. Empty members are still sent, and an empty object takes two lines.
    EXPECT_EQ(starts.first().body.toStdString(), row.body);
    const QList<RecordedRequest> commits = requestsTo("POST", QStringLiteral("/api/v5/commit"));
    ASSERT_EQ(commits.size(), 1);
    // F1 is not in the row, so it can only come from the reply to the start request. The blank
    // after the colon matches the indented form of the body.
    EXPECT_TRUE(commits.first().body.contains("\"fileid\": \"F1\""));
}

const CloudCase cloudCases[] = {
    {"WithParams", "private", 2048, "docx", "9e107d9d372bb6826bd81d3542a419d6",
     QJsonObject{{"bucket", "b7"}, {"key", "reports/q3.docx"}},
     "{\n"
     "    \"md5\": \"9e107d9d372bb6826bd81d3542a419d6\",\n"
     "    \"params\": {\n"
     "        \"bucket\": \"b7\",\n"
     "        \"key\": \"reports/q3.docx\"\n"
     "    },\n"
     "    \"size\": 2048,\n"
     "    \"space_type\": \"private\",\n"
     "    \"type\": \"docx\"\n"
     "}\n"},
    {"EmptyMembers", "", 0, "", "", QJsonObject{},
     "{\n"
     "    \"md5\": \"\",\n"
     "    \"params\": {\n"
     "    },\n"
     "    \"size\": 0,\n"
     "    \"space_type\": \"\",\n"
     "    \"type\": \"\"\n"
     "}\n"},
};

INSTANTIATE_TEST_SUITE_P(Engine, CloudStart, ::testing::ValuesIn(cloudCases), zntest::RowName());

using Chain = zntest::EngineTest;

// A cloud source has no output file, so its result cannot be fetched.
TEST_F(Chain, CloudSourceWithResultsToFetchFailsWithoutDownload)
{
    ScriptedService service(server);
    task.cloudUpload = true;

    start();
    ASSERT_TRUE(waitForEnd());

    // Neither a code nor a message comes with this error.
    EXPECT_EQ(describe(firstError()), describe({OutputFileError, QString(), QString()}));
    EXPECT_TRUE(requestsTo("GET", QStringLiteral("/api/v5/download")).isEmpty());
    EXPECT_FALSE(stepSeen(DownloadStarted));
}

TEST_F(Chain, TaskWithoutDocumentsFinishesWithoutRequests)
{
    ScriptedService service(server);

    start();
    ASSERT_TRUE(waitForEnd());
    // Anything sent would reach the server well within this.
    zntest::settle(200);

    EXPECT_EQ(errors.count(), 0);
    // The steps are still passed through one by one with nothing to send; only the 6 of a download
    // is missing.
    EXPECT_EQ(stepNumbers(), (std::vector<int>{0, 2, 3, 4, 8}));
    EXPECT_EQ(server.requestCount(), 0);
}

TEST_F(Chain, SecondTaskOnTheSameEngineStartsAfresh)
{
    ScriptedService service(server);
    addDocument(QStringLiteral("one.txt"), "first task's document");
    start();
    ASSERT_TRUE(waitForEnd());
    ASSERT_TRUE(finished());

    // Only the test's own recordings are reset, so anything left over inside the engine would
    // show. The error list is kept, which makes the count below cover both tasks.
    steps.clear();
    downloadBytes.clear();
    task.files.clear();
    addDocument(QStringLiteral("two.txt"), "the second task's document");
    start();
    ASSERT_TRUE(waitForEnd());

    EXPECT_EQ(errors.count(), 0);
    EXPECT_EQ(stepNumbers(), (std::vector<int>{0, 2, 3, 4, 6, 8}));
    EXPECT_EQ(output(0), ScriptedService::convert("the second task's document"));
    ASSERT_EQ(downloadBytes.size(), 1);
    // The second document has 26 bytes and so has its result. Counts carried over from the first
    // task would make this larger.
    EXPECT_EQ(downloadBytes.first().at(0).toLongLong(), 26);
    EXPECT_EQ(downloadBytes.first().at(1).toLongLong(), 26);
    // One record, not two: the first task's record was dropped at the second start.
    EXPECT_EQ(probe.records().size(), 1u);
}

} // namespace
