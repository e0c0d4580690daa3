#include "engine/EngineFixture.h"
#include "support/ScriptedService.h"
#include "support/TableRows.h"

#include <QRegularExpression>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

using zntest::RecordedRequest;
using zntest::ScriptedResponse;
using zntest::ScriptedService;
using zntest::describe;

namespace {

constexpr qint64 chunk = 5242880;

// Bytes that differ from their neighbours, so a range written at the wrong place shows.
QByteArray patterned(qint64 size)
{
    QByteArray bytes(int(size), Qt::Uninitialized);
    for (int i = 0; i < bytes.size(); ++i)
        bytes[i] = char(i % 251);
    return bytes;
}

ScriptedResponse reply(int status, const QByteArray& body)
{
    ScriptedResponse response;
    response.status = status;
    response.body = body;
    response.contentType = "application/octet-stream";
    return response;
}

// The slice of the content that a "bytes=first-last" range names, as a faithful service
// answers it.
ScriptedResponse rangeOf(const QByteArray& content, const RecordedRequest& request)
{
    static const QRegularExpression pattern(QStringLiteral("^bytes=(\\d+)-(\\d+)$"));
    const QRegularExpressionMatch range = pattern.match(QString::fromLatin1(request.header("Range")));
    if (!range.hasMatch())
        return reply(400, "no range");
    const qint64 first = range.captured(1).toLongLong();
    const qint64 last = qMin<qint64>(range.captured(2).toLongLong(), content.size() - 1);
    return reply(206, content.mid(int(first), int(last - first + 1)));
}

std::string ranges(const QList<RecordedRequest>& downloads)
{
    QStringList values;
    for (const RecordedRequest& download : downloads)
        values.append(QString::fromLatin1(download.header("Range")));
    return values.join(QLatin1Char(' ')).toStdString();
}

std::string paths(const QList<RecordedRequest>& requests)
{
    QStringList values;
    for (const RecordedRequest& request : requests)
        values.append(QString::fromLatin1(request.path));
    return values.join(QLatin1Char(' ')).toStdString();
}

// One document whose job J1 names one result file R1 of the given size; tests script
// how its ranges are served.
class DownloadTest : public zntest::EngineTest
{
protected:
    void scriptResult(qint64 reportedSize)
    {
        server.on("GET", QStringLiteral("/api/v5/query/J1"), [reportedSize](const RecordedRequest&) {
            const QJsonObject resultFile{{"fileid", "R1"}, {"size", reportedSize}};
            const QJsonObject result{{"result_code", 0}, {"result_files", QJsonArray{resultFile}}};
            return ScriptedResponse::json({{"progress", 100}, {"result", result}});
        });
    }

    void serveFaithfully(const QByteArray& content)
    {
        server.on("GET", QStringLiteral("/api/v5/download/J1/R1"),
                  [content](const RecordedRequest& request) { return rangeOf(content, request); });
    }

    void startOneDocument()
    {
        service = std::make_unique<ScriptedService>(server);
        addDocument(QStringLiteral("document.txt"), "document");
        start();
    }

    QList<RecordedRequest> downloads() const
    {
        return requestsTo("GET", QStringLiteral("/api/v5/download"));
    }

    std::vector<std::pair<qint64, qint64>> downloadSignals() const
    {
        std::vector<std::pair<qint64, qint64>> values;
        for (const QList<QVariant>& arguments : downloadBytes)
            values.emplace_back(arguments.at(0).toLongLong(), arguments.at(1).toLongLong());
        return values;
    }

    std::unique_ptr<ScriptedService> service;
};

struct RangeCase
{
    const char* name;
    qint64 reportedSize;
    QByteArray content;
    const char* ranges;
    std::vector<qint64> downloaded;  // reported after each range, against reportedSize
};

ZNTEST_PRINT_ROW_AS_ITS_NAME(RangeCase)

using Ranges = zntest::TableTest<DownloadTest, RangeCase>;

TEST_P(Ranges, FetchTheResultInChunksIntoTheOutput)
{
    const RangeCase& row = GetParam();
    scriptResult(row.reportedSize);
    serveFaithfully(row.content);

    startOneDocument();
    ASSERT_TRUE(waitForEnd(30000));

    EXPECT_EQ(errors.count(), 0) << describe(firstError());
    EXPECT_TRUE(finished());
    EXPECT_EQ(ranges(downloads()), row.ranges);
    std::vector<std::pair<qint64, qint64>> expectedSignals;
    for (qint64 downloaded : row.downloaded)
        expectedSignals.emplace_back(downloaded, row.reportedSize);
    EXPECT_EQ(downloadSignals(), expectedSignals);
    const QByteArray written = output(0);
    EXPECT_EQ(written.size(), row.content.size());
    EXPECT_TRUE(written == row.content);
}

const RangeCase rangeCases[] = {
    {"OneByte", 1, patterned(1), "bytes=0-0", {1}},
    {"ExactlyOneChunk", chunk, patterned(chunk), "bytes=0-5242879", {chunk}},
    {"OneByteMoreThanAChunk", chunk + 1, patterned(chunk + 1),
     "bytes=0-5242879 bytes=5242880-5242880", {chunk, chunk + 1}},
    {"TwelveMiB", 12 * 1024 * 1024, patterned(12 * 1024 * 1024),
     "bytes=0-5242879 bytes=5242880-10485759 bytes=10485760-12582911",
     {chunk, 2 * chunk, 12 * 1024 * 1024}},
    // An unknown size asks for everything at once and takes whatever comes.
    {"SizeZero", 0, "a result of unknown size", "bytes=0-4294967295", {0}},
};

INSTANTIATE_TEST_SUITE_P(Engine, Ranges, ::testing::ValuesIn(rangeCases), zntest::RowName());

using Download = DownloadTest;

TEST_F(Download, JobFinishedLastIsFetchedFirstAndTheTaskEndsAfterTheLastRange)
{
    const QByteArray firstDocument = "the first document";
    // The first document's result comes last; it is held back to look at the task meanwhile.
    server.on("GET", QStringLiteral("/api/v5/download/J1/R-J1"), [firstDocument](const RecordedRequest&) {
        ScriptedResponse response = reply(206, ScriptedService::convert(firstDocument));
        response.delayMs = 2000;
        return response;
    });
    ScriptedService scripted(server);
    addDocument(QStringLiteral("first.txt"), firstDocument);
    addDocument(QStringLiteral("second.txt"), "the second document");

    start();
    ASSERT_TRUE(zntest::waitFor([this] { return downloads().size() == 2; }));
    EXPECT_FALSE(finished());
    ASSERT_TRUE(waitForEnd());

    EXPECT_EQ(errors.count(), 0);
    EXPECT_TRUE(finished());
    EXPECT_EQ(paths(downloads()), "/api/v5/download/J2/R-J2 /api/v5/download/J1/R-J1");
    EXPECT_EQ(output(0), ScriptedService::convert(firstDocument));
    EXPECT_EQ(output(1), ScriptedService::convert("the second document"));
}

struct BadRangeCase
{
    const char* name;
    int badRange;                 // the range whose reply is wrong, from 0
    int status;
    qint64 bodyLength;            // of the wrong reply; the whole file's length for a 200
};

ZNTEST_PRINT_ROW_AS_ITS_NAME(BadRangeCase)

using BadRange = zntest::TableTest<DownloadTest, BadRangeCase>;

// Bytes at a place other than the one asked for would corrupt the document.
TEST_P(BadRange, ReplyOfAnotherLengthThanTheRangeEndsTheTask)
{
    const BadRangeCase& row = GetParam();
    const qint64 size = chunk + 10;
    const QByteArray content = patterned(size);
    scriptResult(size);
    auto answered = std::make_shared<std::atomic<int>>(0);
    server.on("GET", QStringLiteral("/api/v5/download/J1/R1"),
              [content, row, answered](const RecordedRequest& request) {
                  if (answered->fetch_add(1) != row.badRange)
                      return rangeOf(content, request);
                  return reply(row.status, content.left(int(row.bodyLength)));
              });

    startOneDocument();
    ASSERT_TRUE(waitForEnd(30000));
    zntest::settle(100);

    EXPECT_EQ(std::get<0>(firstError()), int(DownloadError));
    EXPECT_EQ(std::get<1>(firstError()).toStdString(), std::to_string(row.status));
    EXPECT_FALSE(finished());
    EXPECT_EQ(downloads().size(), row.badRange + 1);
    const QByteArray written = output(0);
    EXPECT_EQ(written.size(), row.badRange * chunk);
    EXPECT_TRUE(written == content.left(int(row.badRange * chunk)));
}

const BadRangeCase badRangeCases[] = {
    {"FirstRangeIgnoredWholeFile", 0, 200, chunk + 10},
    {"SecondRangeIgnoredWholeFile", 1, 200, chunk + 10},
    {"FirstRangeCutShort", 0, 206, chunk / 2},
    {"SecondRangeTooLong", 1, 206, 20},
    {"FirstRangeEmpty", 0, 206, 0},
};

INSTANTIATE_TEST_SUITE_P(Engine, BadRange, ::testing::ValuesIn(badRangeCases), zntest::RowName());

struct StatusCase
{
    const char* name;
    int status;
    QByteArray body;  // of an error reply; a success carries the range
    bool accepted;
};

ZNTEST_PRINT_ROW_AS_ITS_NAME(StatusCase)

using DownloadStatus = zntest::TableTest<DownloadTest, StatusCase>;

TEST_P(DownloadStatus, OnlySuccessStatusesAreWritten)
{
    const StatusCase& row = GetParam();
    const QByteArray content = "ten bytes!";
    scriptResult(content.size());
    server.on("GET", QStringLiteral("/api/v5/download/J1/R1"), [row, content](const RecordedRequest&) {
        return reply(row.status, row.accepted ? content : row.body);
    });

    startOneDocument();
    ASSERT_TRUE(waitForEnd());
    zntest::settle(100);

    EXPECT_EQ(downloads().size(), 1);
    if (row.accepted) {
        EXPECT_EQ(errors.count(), 0);
        EXPECT_TRUE(finished());
        EXPECT_EQ(output(0), content);
    } else {
        EXPECT_EQ(describe(firstError()),
                  describe({DownloadError, QString::number(row.status), QString::fromUtf8(row.body)}));
        EXPECT_TRUE(output(0).isEmpty());
    }
}

const StatusCase statusCases[] = {
    {"Status200", 200, "", true},
    {"Status201", 201, "", true},
    {"Status206", 206, "", true},
    {"Status500", 500, "storage down", false},
    {"Status404", 404, "", false},
    {"Status204", 204, "", false},
};

INSTANTIATE_TEST_SUITE_P(Engine, DownloadStatus, ::testing::ValuesIn(statusCases),
                         zntest::RowName());

// A device that takes the open and refuses every byte, as a full disk does.
TEST_F(Download, FailedWriteIsAnOutputFileError)
{
    if (!QFile::exists(QStringLiteral("/dev/full")))
        GTEST_SKIP() << "no /dev/full on this system";
    const QByteArray content = patterned(1000);
    scriptResult(content.size());
    serveFaithfully(content);
    service = std::make_unique<ScriptedService>(server);
    addDocument(QStringLiteral("document.txt"), "document");
    task.files[0].second = QStringLiteral("/dev/full");

    start();
    ASSERT_TRUE(waitForEnd());
    zntest::settle(100);

    EXPECT_EQ(describe(firstError()), describe({OutputFileError, QString(), QString()}));
    EXPECT_FALSE(finished());
    EXPECT_EQ(downloads().size(), 1);
    EXPECT_TRUE(downloadBytes.isEmpty());
}

} // namespace
