/*
 * Runs the engine against a scripted HTTP server and checks how result files are fetched in byte
 * ranges and put at their output paths. The scripted answer to a job's query names a file and its
 * size, the size decides the "Range" headers the engine sends, and the download handler answers
 * each of them well or badly. The tests then compare the recorded requests, the progress signals,
 * the first error and the output file with what a table row expects. Each engine test registers
 * its own handlers before it constructs the ScriptedService on the same server, then adds
 * documents and starts. Two suites call ZnDownloadRange and ZnContentRange directly, which reaches
 * positions past 4 GiB without sending a byte.
 */
#include "engine/EngineFixture.h"
#include "engine/job/ZnContentRange.h"
#include "engine/job/ZnDownloadRange.h"
#include "support/ScriptedService.h"
#include "support/TableRows.h"

#include <QRegularExpression>

#if defined(Q_OS_UNIX)
#include <sys/resource.h>
#endif

#include <csignal>

#include <atomic>
#include <limits>
#include <memory>
#include <string>
#include <vector>

using zntest::RecordedRequest;
using zntest::ScriptedResponse;
using zntest::ScriptedService;
using zntest::describe;

namespace {

// 5 MiB, the length of a full range. The literal headers in the tables, such as "bytes=0-5242879",
// are worked out from it by hand, so a new value here means rewriting them too.
constexpr qint64 chunk = 5242880;

// Bytes that differ from their neighbours, so a range written at the wrong place shows.
QByteArray patterned(qint64 size)
{
    // The size is cut to int, so this serves only contents below 2 GiB; positions beyond that are
    // tested by arithmetic alone.
    QByteArray bytes(int(size), Qt::Uninitialized);
    // 251 does not divide the chunk length: 5242880 % 251 is 243, so the second chunk starts with
    // byte 243 where the first starts with 0. With a period of 256 every chunk would look the same
    // and a misplaced one would go unnoticed.
    for (int i = 0; i < bytes.size(); ++i)
        bytes[i] = char(i % 251);
    return bytes;
}

// Sets no "Content-Range", so a 206 built here does not say which bytes it holds. Callers that
// need the header add it, or use ScriptedResponse::partial instead.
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
    // Read as 64 bits because the request for a result of unknown size ends at 4294967295, which
    // does not fit an int.
    const qint64 first = range.captured(1).toLongLong();
    // A range may reach past the content and is then cut to its last byte. For the 24 bytes of the
    // "SizeZero" row, "bytes=0-4294967295" becomes 0 to 23 with a total of 24.
    const qint64 last = qMin<qint64>(range.captured(2).toLongLong(), content.size() - 1);
    return ScriptedResponse::partial(content.mid(int(first), int(last - first + 1)), first,
                                     content.size());
}

// Joins the "Range" headers in the order the requests arrived, so one string comparison checks
// their number, order and limits together.
std::string ranges(const QList<RecordedRequest>& downloads)
{
    QStringList values;
    for (const RecordedRequest& download : downloads)
        values.append(QString::fromLatin1(download.header("Range")));
    return values.join(QLatin1Char(' ')).toStdString();
}

// Like ranges(), but for request paths: it shows which job's result was asked for first.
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
    // The job is reported as done at the first query, so the engine goes straight on to the
    // download. The reported size is independent of the bytes served later, which lets a test make
    // the two disagree.
    void scriptResult(qint64 reportedSize)
    {
        server.on("GET", QStringLiteral("/api/v5/query/J1"), [reportedSize](const RecordedRequest&) {
            const QJsonObject resultFile{{"fileid", "R1"}, {"size", reportedSize}};
            const QJsonObject result{{"result_code", 0}, {"result_files", QJsonArray{resultFile}}};
            return ScriptedResponse::json({{"progress", 100}, {"result", result}});
        });
    }

    // The content is captured by value because the handler runs long after this call has returned,
    // while the test waits for the end.
    void serveFaithfully(const QByteArray& content)
    {
        server.on("GET", QStringLiteral("/api/v5/download/J1/R1"),
                  [content](const RecordedRequest& request) { return rangeOf(content, request); });
    }

    // Call this after the handlers are registered, since it also starts the task. What the
    // document says does not matter where the test scripts both the query and the download of J1.
    void startOneDocument()
    {
        service = std::make_unique<ScriptedService>(server);
        addDocument(QStringLiteral("document.txt"), "document");
        start();
    }

    // The path is only the beginning that all downloads share, so requests for every job and file
    // are included, in order of arrival.
    QList<RecordedRequest> downloads() const
    {
        return requestsTo("GET", QStringLiteral("/api/v5/download"));
    }

    // The first argument of each signal is the number of bytes fetched so far, the second the
    // total for the whole task.
    std::vector<std::pair<qint64, qint64>> downloadSignals() const
    {
        std::vector<std::pair<qint64, qint64>> values;
        for (const QList<QVariant>& arguments : downloadBytes)
            values.emplace_back(arguments.at(0).toLongLong(), arguments.at(1).toLongLong());
        return values;
    }

    // Kept in the fixture so that it lives until the test is over. As a member of the derived
    // class it is destroyed before the server of the base class that it was built on.
    std::unique_ptr<ScriptedService> service;
};

struct RangeCase
{
    const char* name;
    // What the query claims. It equals the content's length except in the "SizeZero" row, where 0
    // stands for a size that is not known.
    qint64 reportedSize;
    QByteArray content;
    const char* ranges;
    std::vector<qint64> downloaded;  // reported after each range, against reportedSize
};

ZNTEST_PRINT_ROW_AS_ITS_NAME(RangeCase)

using Ranges = zntest::TableTest<DownloadTest, RangeCase>;

// Each range must be followed by exactly one progress signal, and the chunks must join to the very
// bytes served.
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
    // Compared inside EXPECT_TRUE so that a mismatch does not print megabytes of content into the
    // log.
    EXPECT_TRUE(written == row.content);
}

// Ranges are inclusive at both ends. The 12582912 bytes of "TwelveMiB" give two full chunks up to
// byte 10485759 and a last range of 2097152 bytes. One byte more than a chunk gives a second range
// whose first and last are both 5242880. With size 0 the single signal reports 0 of 0, although 24
// bytes were written.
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

// --- Range arithmetic ------------------------------------------------------------------

struct ArithmeticCase
{
    const char* name;
    qint64 requestedSoFar;
    qint64 fileSize;
    // The expected result: last is the final byte inside the range, end the position just after
    // it, and length is end minus first. The row of unknown size departs from this with end and
    // length both 0.
    qint64 first, last, end, length;
};

ZNTEST_PRINT_ROW_AS_ITS_NAME(ArithmeticCase)

class RangeArithmetic : public ::testing::TestWithParam<ArithmeticCase>
{
};

// The cast comes before the shift: an int 1 shifted by 32 would be undefined where int has 32
// bits.
constexpr qint64 fourGiB = qint64(1) << 32;

// Positions at and past 2^32 go on counting: a result of 4 GiB and more is fetched whole.
TEST_P(RangeArithmetic, NextRangeStartsWhereTheLastEnded)
{
    const ArithmeticCase& row = GetParam();
    // The first argument is where the previous range ended, and the last one caps the length. For
    // "RangeAcross4GiB", 4294967286 of 4294968296 bytes are already requested, so the remaining
    // 1010 are fewer than a chunk and the range ends with the file.
    const ZnDownloadRange range = ZnDownloadRange::next(row.requestedSoFar, row.fileSize, chunk);
    EXPECT_EQ(range.first, row.first);
    EXPECT_EQ(range.last, row.last);
    EXPECT_EQ(range.end(), row.end);
    EXPECT_EQ(range.length(), row.length);
}

// Several rows continue one another: "LastFullRangeBelow4GiB" ends at 2^32 - 10, which is where
// "RangeAcross4GiB" starts. The rows near the end of 64 bits would show a sum that overflows, for
// instance a chunk added to a file size that is already the largest qint64.
const ArithmeticCase arithmeticCases[] = {
    {"FirstOfABigFile", 0, fourGiB + 1000, 0, chunk - 1, chunk, chunk},
    {"LastFullRangeBelow4GiB", fourGiB - chunk - 10, fourGiB + 1000, fourGiB - chunk - 10,
     fourGiB - 11, fourGiB - 10, chunk},
    {"RangeAcross4GiB", fourGiB - 10, fourGiB + 1000, fourGiB - 10, fourGiB + 999, fourGiB + 1000,
     1010},
    {"RangeEndingAt4GiB", fourGiB - chunk, fourGiB, fourGiB - chunk, fourGiB - 1, fourGiB, chunk},
    {"RangeStartingAt4GiB", fourGiB, fourGiB + chunk + 1, fourGiB, fourGiB + chunk - 1,
     fourGiB + chunk, chunk},
    {"LastByteAfter4GiB", fourGiB + chunk, fourGiB + chunk + 1, fourGiB + chunk, fourGiB + chunk,
     fourGiB + chunk + 1, 1},
    {"NearTheEndOf64Bits", qint64(1) << 62, (qint64(1) << 62) + 1, qint64(1) << 62,
     qint64(1) << 62, (qint64(1) << 62) + 1, 1},
    {"FullRangeNearTheEndOf64Bits", 0, std::numeric_limits<qint64>::max(), 0, chunk - 1, chunk,
     chunk},
    // An unknown size keeps its one request for everything, and that request completes it.
    {"UnknownSize", 0, 0, 0, 4294967295, 0, 0},
};

INSTANTIATE_TEST_SUITE_P(Engine, RangeArithmetic, ::testing::ValuesIn(arithmeticCases),
                         zntest::RowName());

// --- "Content-Range" near 2^32 ------------------------------------------------------------

struct ContentRangeCase
{
    const char* name;
    ZnDownloadRange asked;
    qint64 fileSize;
    const char* header;
    // Only a number, so a body of 4 GiB can be described without allocating it.
    qint64 bodyLength;
    // Whether the header, the range asked for, the file size and the body length all agree.
    bool describes;
};

ZNTEST_PRINT_ROW_AS_ITS_NAME(ContentRangeCase)

class ContentRangeNear4GiB : public ::testing::TestWithParam<ContentRangeCase>
{
};

// A header read or compared in 32 bits would take bytes from past 4 GiB for ones near 0.
TEST_P(ContentRangeNear4GiB, NamesTheRangeAskedForOrIsRefused)
{
    const ContentRangeCase& row = GetParam();
    // The header is parsed on its own first, and only then held against the request. A header that
    // cannot be read must therefore also end as one that describes nothing.
    EXPECT_EQ(ZnContentRange::parse(row.header).describes(row.asked, row.fileSize, row.bodyLength),
              row.describes);
}

// 4294968296 bytes, whose low 32 bits are 1000. The wrapped headers in the table below are built
// on that number.
constexpr qint64 bigFile = fourGiB + 1000;
// The last 1010 bytes of bigFile, starting 10 bytes before 2^32, while pastFourGiB is its last
// 1000 and starts exactly there. The third value is true for these ranges of a known size and
// false for the one of unknown size.
const ZnDownloadRange acrossFourGiB{fourGiB - 10, fourGiB + 999, true};
const ZnDownloadRange pastFourGiB{fourGiB, fourGiB + 999, true};
const ZnDownloadRange unknownSize{0, ZnDownloadRange::UNKNOWN_SIZE_LAST, false};

// The wrapped rows carry what is left of a number after dropping all but 32 bits: 4294967296
// becomes 0, 4294968295 becomes 999 and the total 4294968296 becomes 1000. "TotalShortOfTheRange"
// names a file that ends one byte before the range starts. "FirstPast64Bits" uses 2^64, which no
// 64-bit integer holds. "UnknownSizePastTheRange" goes a single byte beyond the range that was
// asked for.
const ContentRangeCase contentRangeCases[] = {
    {"AcrossFourGiB", acrossFourGiB, bigFile, "bytes 4294967286-4294968295/4294968296", 1010, true},
    {"PastFourGiB", pastFourGiB, bigFile, "bytes 4294967296-4294968295/4294968296", 1000, true},
    {"FirstWrappedTo32Bits", pastFourGiB, bigFile, "bytes 0-999/4294968296", 1000, false},
    {"LastWrappedTo32Bits", acrossFourGiB, bigFile, "bytes 4294967286-999/4294968296", 1010, false},
    {"TotalWrappedTo32Bits", pastFourGiB, bigFile, "bytes 4294967296-4294968295/1000", 1000, false},
    {"TotalShortOfTheRange", pastFourGiB, bigFile, "bytes 4294967296-4294968295/4294967296", 1000,
     false},
    {"FirstPast64Bits", pastFourGiB, bigFile, "bytes 18446744073709551616-4294968295/4294968296",
     1000, false},
    {"UnknownTotalForAKnownSize", pastFourGiB, bigFile, "bytes 4294967296-4294968295/*", 1000, false},
    // A result of unknown size takes what comes from its start, within the one range.
    {"UnknownSizeWholeRange", unknownSize, 0, "bytes 0-4294967295/4294967296", fourGiB, true},
    {"UnknownSizePastTheRange", unknownSize, 0, "bytes 0-4294967296/*", fourGiB + 1, false},
};

INSTANTIATE_TEST_SUITE_P(Engine, ContentRangeNear4GiB, ::testing::ValuesIn(contentRangeCases),
                         zntest::RowName());

// --- Sizes that are no byte count --------------------------------------------------------

struct SizeCase
{
    const char* name;
    // A raw JSON value, so that rows can also hold text, null or a fraction.
    QJsonValue size;
    int requestsForTheResult;  // range requests before the task ends
    int error;
    const char* code;
    QString message;
};

ZNTEST_PRINT_ROW_AS_ITS_NAME(SizeCase)

using ResultSize = zntest::TableTest<DownloadTest, SizeCase>;

// Must stay above sizeCases: the rows copy it during start-up, and objects at this level are
// initialised in the order in which they are defined.
const QString noByteCount = QStringLiteral(R"("size" of a result file is no byte count)");

// A size that is no byte count ends the task before any range is requested. One that is merely
// wrong is found out by the first reply, and nothing reaches the output in either case.
TEST_P(ResultSize, ResultThatCannotBeWhatItSaysIsNeverComplete)
{
    const SizeCase& row = GetParam();
    const QByteArray content = "a short result";
    server.on("GET", QStringLiteral("/api/v5/query/J1"), [row](const RecordedRequest&) {
        const QJsonObject resultFile{{"fileid", "R1"}, {"size", row.size}};
        const QJsonObject result{{"result_code", 0}, {"result_files", QJsonArray{resultFile}}};
        return ScriptedResponse::json({{"progress", 100}, {"result", result}});
    });
    serveFaithfully(content);

    startOneDocument();
    ASSERT_TRUE(waitForEnd());
    // A short wait after the end, so that a request or signal arriving late would still be counted
    // by the checks below.
    zntest::settle(100);

    // Number, code and message are compared as one text, so a failure shows all three at once.
    EXPECT_EQ(describe(firstError()), describe({row.error, QString::fromLatin1(row.code), row.message}));
    EXPECT_FALSE(finished());
    EXPECT_EQ(downloads().size(), row.requestsForTheResult);
    EXPECT_TRUE(output(0).isEmpty());
}

// The content is 14 bytes long, so "Text" fails for its type and not for its value. 1e19 lies
// above the largest qint64, about 9.22e18. 2^62 is exact as a double and a valid count, so the
// range 0-5242879 is requested; the reply then says 0-13 of 14, and the total gives it away.
const SizeCase sizeCases[] = {
    {"Negative", -1, 0, DownloadError, "200", noByteCount},
    {"NotWhole", 14.5, 0, DownloadError, "200", noByteCount},
    {"Text", QStringLiteral("14"), 0, DownloadError, "200", noByteCount},
    {"Null", QJsonValue::Null, 0, DownloadError, "200", noByteCount},
    {"Past64Bits", 1e19, 0, DownloadError, "200", noByteCount},
    // Taken at its word: the first range comes back with another total.
    {"TwoToThe62", double(qint64(1) << 62), 1, DownloadError, "206", {}},
};

INSTANTIATE_TEST_SUITE_P(Engine, ResultSize, ::testing::ValuesIn(sizeCases), zntest::RowName());

// Each size a byte count, the sum of those fetched none: the task's total must not wrap.
// Only the first result of each job is fetched and counted.
struct SizeSumCase
{
    const char* name;
    // Entry 0 belongs to job J1, entry 1 to J2 and so on. Within one entry the order matters,
    // because the first file is the one that counts.
    QList<QJsonArray> resultFilesOfEachJob;
};

ZNTEST_PRINT_ROW_AS_ITS_NAME(SizeSumCase)

using ResultSizeSum = zntest::TableTest<DownloadTest, SizeSumCase>;

// The task must end before the first range and without a progress signal, since no valid total
// exists to report against.
TEST_P(ResultSizeSum, SizesAddingUpPastAnyByteCountEndTheTask)
{
    const SizeSumCase& row = GetParam();
    for (int job = 0; job < row.resultFilesOfEachJob.size(); ++job) {
        const QJsonArray resultFiles = row.resultFilesOfEachJob.at(job);
        server.on("GET", QStringLiteral("/api/v5/query/J%1").arg(job + 1), [resultFiles](const RecordedRequest&) {
            const QJsonObject result{{"result_code", 0}, {"result_files", resultFiles}};
            return ScriptedResponse::json({{"progress", 100}, {"result", result}});
        });
    }
    service = std::make_unique<ScriptedService>(server);
    // One document for each scripted job, so that each of the queries registered above is used.
    addDocuments(int(row.resultFilesOfEachJob.size()));

    start();
    ASSERT_TRUE(waitForEnd());
    zntest::settle(100);

    EXPECT_EQ(describe(firstError()),
              describe({DownloadError, QStringLiteral("200"),
                        QStringLiteral("the sizes of the result files add up past any byte count")}));
    EXPECT_FALSE(finished());
    EXPECT_TRUE(downloads().isEmpty());
    EXPECT_TRUE(downloadBytes.isEmpty());
}

// 2^61, a quarter of the 2^63 values from 0 up that a qint64 can hold; the other object has half
// of them. Powers of two survive the conversion to double exactly.
const QJsonObject quarterOf64Bits{{"fileid", "R1"}, {"size", double(qint64(1) << 61)}};
const QJsonObject halfOf64Bits{{"fileid", "R2"}, {"size", double(qint64(1) << 62)}};

// Two halves make 2^63, one more than the largest qint64. In the first row, counting J1's second
// file in place of its first would give 2^61 + 2^62, which fits, so the row also shows which file
// is counted. In the second row J1 and J2 together still fit, and only J3 takes the sum over the
// limit.
const SizeSumCase sizeSumCases[] = {
    {"FirstFilesOfTwoJobs", {QJsonArray{halfOf64Bits, quarterOf64Bits}, QJsonArray{halfOf64Bits}}},
    {"OneFileOfEachOfThreeJobs",
     {QJsonArray{halfOf64Bits}, QJsonArray{quarterOf64Bits}, QJsonArray{halfOf64Bits}}},
};

INSTANTIATE_TEST_SUITE_P(Engine, ResultSizeSum, ::testing::ValuesIn(sizeSumCases), zntest::RowName());

using Download = DownloadTest;

// The fetch order is the reverse of the document order here, yet each result must land at the
// output of its own document.
TEST_F(Download, JobFinishedLastIsFetchedFirstAndTheTaskEndsAfterTheLastRange)
{
    const QByteArray firstDocument = "the first document";
    // The first document's result comes last; it is held back to look at the task meanwhile.
    server.on("GET", QStringLiteral("/api/v5/download/J1/R-J1"), [firstDocument](const RecordedRequest&) {
        const QByteArray result = ScriptedService::convert(firstDocument);
        ScriptedResponse response = ScriptedResponse::partial(result, 0, result.size());
        response.delayMs = 2000;
        return response;
    });
    ScriptedService scripted(server);
    addDocument(QStringLiteral("first.txt"), firstDocument);
    addDocument(QStringLiteral("second.txt"), "the second document");

    start();
    // Two recorded requests mean that the one for J1 is out while its reply is held back for two
    // seconds. The task must not count as finished during that time.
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
    // Ranges before this one are answered faithfully. The test expects badRange + 1 requests, so
    // neither a retry nor a further range may follow the wrong reply.
    int badRange;                 // the range whose reply is wrong, from 0
    int status;
    qint64 bodyLength;            // of the wrong reply, from the start of the file
    QByteArray contentRange;      // its "Content-Range"; none when empty
    int error;                    // what the task ends with, and the code
    const char* code;
};

ZNTEST_PRINT_ROW_AS_ITS_NAME(BadRangeCase)

using BadRange = zntest::TableTest<DownloadTest, BadRangeCase>;

// Bytes at a place other than the one asked for would corrupt the document.
TEST_P(BadRange, ReplyThatIsNotTheRangeAskedForEndsTheTask)
{
    const BadRangeCase& row = GetParam();
    // Ten bytes over a chunk, so there are two ranges: 0-5242879 and 5242880-5242889.
    const qint64 size = chunk + 10;
    const QByteArray content = patterned(size);
    scriptResult(size);
    // Shared through a pointer so that every copy of the handler counts on the same number.
    // fetch_add returns the count before the addition, which makes the first reply number 0, as
    // badRange expects.
    auto answered = std::make_shared<std::atomic<int>>(0);
    server.on("GET", QStringLiteral("/api/v5/download/J1/R1"),
              [content, row, answered](const RecordedRequest& request) {
                  if (answered->fetch_add(1) != row.badRange)
                      return rangeOf(content, request);
                  ScriptedResponse wrong = reply(row.status, content.left(int(row.bodyLength)));
                  if (!row.contentRange.isEmpty())
                      wrong.headers.append({"Content-Range", row.contentRange});
                  return wrong;
              });

    // The bytes of a range are in the part file before its checks: an output already
    // there must come through a failed check whole.
    service = std::make_unique<ScriptedService>(server);
    addDocument(QStringLiteral("document.txt"), "document");
    const QByteArray oldOutput(3000, 'o');
    // Comes after addDocument, which fills in task.files, and before start, so the old output is
    // in place when the task begins.
    ASSERT_TRUE(zntest::writeFile(task.files.at(0).second, oldOutput));
    start();
    ASSERT_TRUE(waitForEnd(30000));
    zntest::settle(100);

    // Only the error number and the code are checked, because the rows name no message.
    EXPECT_EQ(std::get<0>(firstError()), row.error);
    EXPECT_EQ(std::get<1>(firstError()).toStdString(), row.code);
    EXPECT_FALSE(finished());
    EXPECT_EQ(downloads().size(), row.badRange + 1);
    // The ranges fetched before went with their part file; the output is as it was.
    EXPECT_TRUE(output(0) == oldOutput);
    EXPECT_EQ(zntest::partFilesIn(dir.path()), QStringList());
}

const char* const pastItsLimit = "399";  // QNetworkReply::ProtocolFailure

// Several rows differ from a good reply in one respect. "ContentRangeShifted" names 500 to
// 5243379, exactly 5242880 bytes but 500 too far on. "ContentRangeOfTheSecondRange" names the ten
// bytes just before those requested. "FirstRangeCutShort" has a header that fits its body, yet
// both cover only half of the range. The whole file sent for the first range is only ten bytes too
// long.
const BadRangeCase badRangeCases[] = {
    // More than the range may bring: the transfer is cut off, nothing of it is kept.
    {"FirstRangeIgnoredWholeFile", 0, 200, chunk + 10, {}, NetworkError, pastItsLimit},
    {"SecondRangeIgnoredWholeFile", 1, 200, chunk + 10, {}, NetworkError, pastItsLimit},
    {"FirstRangeCutShort", 0, 206, chunk / 2, "bytes 0-2621439/5242890", DownloadError, "206"},
    {"SecondRangeTooLong", 1, 206, 20, "bytes 5242880-5242899/5242890", DownloadError, "206"},
    {"FirstRangeEmpty", 0, 206, 0, {}, DownloadError, "206"},
    // The right number of bytes, said to be others than the ones asked for.
    {"ContentRangeShifted", 0, 206, chunk, "bytes 500-5243379/5242890", DownloadError, "206"},
    {"ContentRangeOfTheSecondRange", 1, 206, 10, "bytes 5242870-5242879/5242890", DownloadError,
     "206"},
    {"ContentRangeMissing", 0, 206, chunk, {}, DownloadError, "206"},
    {"ContentRangeOfAnotherTotal", 0, 206, chunk, "bytes 0-5242879/5242891", DownloadError, "206"},
    {"ContentRangeWithoutTotal", 0, 206, chunk, "bytes 0-5242879/*", DownloadError, "206"},
    {"ContentRangeNotOfThatForm", 0, 206, chunk, "bytes=0-5242879/5242890", DownloadError, "206"},
    {"ContentRangeInOtherUnits", 0, 206, chunk, "items 0-5242879/5242890", DownloadError, "206"},
    // A whole file is the answer to a range only when that range is the whole file.
    {"SecondRangeAnsweredAsAWholeFile", 1, 200, 10, {}, DownloadError, "200"},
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

// The result fits in one range, and exactly one request is expected for every status, so an error
// such as 500 is not tried again.
TEST_P(DownloadStatus, OnlySuccessStatusesAreWritten)
{
    const StatusCase& row = GetParam();
    const QByteArray content = "ten bytes!";
    scriptResult(content.size());
    server.on("GET", QStringLiteral("/api/v5/download/J1/R1"), [row, content](const RecordedRequest&) {
        // A 206 has to say which bytes it carries, so it is built with a "Content-Range". The
        // other successes send the whole file without one.
        if (row.status == 206)
            return ScriptedResponse::partial(content, 0, content.size());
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
        // The status becomes the code of the error and the reply's body its message, for example
        // "500" with "storage down".
        EXPECT_EQ(describe(firstError()),
                  describe({DownloadError, QString::number(row.status), QString::fromUtf8(row.body)}));
        EXPECT_TRUE(output(0).isEmpty());
    }
}

// 204 is a success in HTTP but brings no content, so here it counts as a failure like 404 and 500.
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

// A device at the output path is no file to replace: the task ends before any range.
TEST_F(Download, OutputThatIsADeviceIsRefusedBeforeAnyRange)
{
    // Not every system has this device, and without it there is nothing to test.
    if (!QFile::exists(QStringLiteral("/dev/full")))
        GTEST_SKIP() << "no /dev/full on this system";
    const QByteArray content = patterned(1000);
    scriptResult(content.size());
    serveFaithfully(content);
    service = std::make_unique<ScriptedService>(server);
    addDocument(QStringLiteral("document.txt"), "document");
    // Replaces the path that addDocument chose, so it must come after that call and before start.
    task.files[0].second = QStringLiteral("/dev/full");

    start();
    ASSERT_TRUE(waitForEnd());
    zntest::settle(100);

    EXPECT_EQ(describe(firstError()), describe({OutputFileError, QString(), QString()}));
    EXPECT_FALSE(finished());
    EXPECT_TRUE(downloads().isEmpty());
    EXPECT_TRUE(downloadBytes.isEmpty());
}

#if defined(Q_OS_UNIX)
// A file system that takes no more bytes: the part file's write fails, as on a full disk.
TEST_F(Download, FailedWriteIsAnOutputFileError)
{
    // 3000 bytes fit in one range but exceed the file size limit of 1000 set below, so the write
    // fails although the download itself is answered correctly.
    const QByteArray content = patterned(3000);
    scriptResult(content.size());
    serveFaithfully(content);
    const QByteArray oldOutput(9000, 'o');
    service = std::make_unique<ScriptedService>(server);
    addDocument(QStringLiteral("document.txt"), "document");
    // Written before the limit is lowered, because its 9000 bytes would exceed it as well.
    ASSERT_TRUE(zntest::writeFile(task.files.at(0).second, oldOutput));

    struct rlimit before;
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &before), 0);
    // A write beyond RLIMIT_FSIZE raises SIGXFSZ, which by default ends the process. With the
    // signal ignored, the write returns an error that the engine can report.
    const auto previousHandler = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = before;
    // Only the soft limit is lowered. The hard limit stays as it was, so the process may raise the
    // soft one again afterwards.
    small.rlim_cur = 1000;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    start();
    // The outcome is kept and asserted only after the limit and the handler are restored. A failed
    // ASSERT_TRUE returns from the test at once and would leave the limit in force for the whole
    // process, later tests included.
    const bool ended = waitForEnd();
    setrlimit(RLIMIT_FSIZE, &before);
    std::signal(SIGXFSZ, previousHandler);
    ASSERT_TRUE(ended);
    zntest::settle(100);

    EXPECT_EQ(describe(firstError()), describe({OutputFileError, QString(), QString()}));
    EXPECT_FALSE(finished());
    EXPECT_EQ(downloads().size(), 1);
    // Progress counts only what was written, so the range that arrived but could not be stored is
    // not reported.
    EXPECT_TRUE(downloadBytes.isEmpty());
    EXPECT_TRUE(output(0) == oldOutput);
    EXPECT_EQ(zntest::partFilesIn(dir.path()), QStringList());
}
#endif

// Replies a faithful server may give that are not the range's bytes as they stand.
struct ReplyFormCase
{
    const char* name;
    qint64 size;                    // of the result, as its query names it
    ScriptedResponse reply;         // to every range
    bool finishes;
    QByteArray output;              // when it finishes
    const char* code;               // of the DownloadError, when it does not
};

ZNTEST_PRINT_ROW_AS_ITS_NAME(ReplyFormCase)

using ReplyForm = zntest::TableTest<DownloadTest, ReplyFormCase>;

// A reply that is accepted replaces the old output as a whole, and one that is refused leaves it
// untouched. No part file remains in either case.
TEST_P(ReplyForm, OnlyTheResultsOwnBytesReachTheOutput)
{
    const ReplyFormCase& row = GetParam();
    scriptResult(row.size);
    server.on("GET", QStringLiteral("/api/v5/download/J1/R1"), [row](const RecordedRequest&) { return row.reply; });
    const QByteArray oldOutput(9000, 'o');

    startOneDocument();
    // The output path exists in task.files only once startOneDocument has added the document.
    ASSERT_TRUE(zntest::writeFile(task.files.at(0).second, oldOutput));
    ASSERT_TRUE(waitForEnd());
    zntest::settle(100);

    EXPECT_EQ(downloads().size(), 1);
    EXPECT_EQ(zntest::partFilesIn(dir.path()), QStringList());
    if (row.finishes) {
        EXPECT_EQ(errors.count(), 0) << describe(firstError());
        EXPECT_TRUE(finished());
        // The new output is far shorter than the 9000 old bytes, so a leftover tail would show.
        // For the empty result the file must end up with no bytes at all.
        EXPECT_TRUE(output(0) == row.output);
        return;
    }
    EXPECT_EQ(std::get<0>(firstError()), int(DownloadError));
    EXPECT_EQ(std::get<1>(firstError()).toStdString(), row.code);
    EXPECT_FALSE(finished());
    EXPECT_TRUE(output(0) == oldOutput);
}

// Works on its own copy and returns it, so a table row can build a reply and add a header in a
// single expression.
ScriptedResponse withHeader(ScriptedResponse response, const QByteArray& name, const QByteArray& value)
{
    response.headers.append({name, value});
    return response;
}

const ReplyFormCase replyFormCases[] = {
    // What servers and object stores answer for a range of a file without bytes.
    {"EmptyResultAnswered416", 0, withHeader(reply(416, ""), "Content-Range", "bytes */0"), true, "", ""},
    {"EmptyResult416WithoutContentRange", 0, reply(416, ""), false, "", "416"},
    {"EmptyResult416NamingOtherBytes", 0, withHeader(reply(416, ""), "Content-Range", "bytes */10"), false, "",
     "416"},
    {"ResultOfKnownSizeAnswered416", 10, withHeader(reply(416, ""), "Content-Range", "bytes */0"), false, "",
     "416"},
    {"WholeFileFor200", 10, reply(200, "ten bytes!"), true, "ten bytes!", ""},
    {"CodedRange", 10,
     withHeader(ScriptedResponse::partial("ten bytes!", 0, 10), "Content-Encoding", "gzip"), false, "", "206"},
    {"CodedWholeFile", 10, withHeader(reply(200, "ten bytes!"), "Content-Encoding", "br"), false, "", "200"},
    {"IdentityCoding", 10,
     withHeader(ScriptedResponse::partial("ten bytes!", 0, 10), "Content-Encoding", "identity"), true,
     "ten bytes!", ""},
};

INSTANTIATE_TEST_SUITE_P(Engine, ReplyForm, ::testing::ValuesIn(replyFormCases), zntest::RowName());

// Only the first result of each job is fetched, so only those count: progress reaches the
// total at the last range, without a jump.
TEST_F(Download, ProgressTotalCountsOnlyTheResultsFetched)
{
    const QByteArray first = patterned(chunk + 100);
    const QByteArray second = patterned(300);
    const QJsonObject unfetched{{"fileid", "R-extra"}, {"size", 1000000}};
    // Puts the wanted file ahead of the extra one, since the first entry of the list is the one
    // fetched.
    const auto finishedWith = [unfetched](const char* fileId, qint64 size) {
        const QJsonObject resultFile{{"fileid", fileId}, {"size", size}};
        const QJsonObject result{{"result_code", 0}, {"result_files", QJsonArray{resultFile, unfetched}}};
        return ScriptedResponse::json({{"progress", 100}, {"result", result}});
    };
    server.onSequence("GET", QStringLiteral("/api/v5/query/J1"), {finishedWith("R1", first.size())});
    server.onSequence("GET", QStringLiteral("/api/v5/query/J2"), {finishedWith("R2", second.size())});
    server.on("GET", QStringLiteral("/api/v5/download/J1/R1"),
              [first](const RecordedRequest& request) { return rangeOf(first, request); });
    server.on("GET", QStringLiteral("/api/v5/download/J2/R2"),
              [second](const RecordedRequest& request) { return rangeOf(second, request); });
    service = std::make_unique<ScriptedService>(server);
    addDocuments(2);

    start();
    ASSERT_TRUE(waitForEnd(30000));

    EXPECT_TRUE(finished()) << describe(firstError());
    // 5242980 + 300 = 5243280 bytes. Counting the extra file of each job would add 2000000 that
    // are never fetched, and progress would stop short of the total.
    const qint64 total = first.size() + second.size();
    // The second document's 300 bytes come first, then the full chunk of the first one makes
    // 5243180, and its last 100 bytes reach 5243280. The total is the same in all three signals,
    // so it is settled before the first range is reported.
    const std::vector<std::pair<qint64, qint64>> expected{
        {second.size(), total}, {second.size() + chunk, total}, {total, total}};
    EXPECT_EQ(downloadSignals(), expected);
    EXPECT_TRUE(output(0) == first);
    EXPECT_TRUE(output(1) == second);
}

} // namespace
