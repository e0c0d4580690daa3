/*
 * Checks the upload phase of a transfer as the server sees it: which files are announced, which
 * bytes go out in which block, what progress is signalled and what a stop cancels. In a full run
 * the start uploads of the files come first, then the blocks, the end uploads and the commits.
 * Small predicates sort the recorded requests by method and path, and UploadTest uses them to
 * compare contents, totals and order. ScriptedService plays a regular service, the block tables
 * script the replies directly, and HoldingService delays a chosen reply so that a stop falls at a
 * known moment.
 */
#include "engine/EngineFixture.h"
#include "support/QtPrinters.h"
#include "support/ScriptedService.h"
#include "support/TableRows.h"
#include "support/TestContent.h"

#include <QJsonDocument>
#include <QUrlQuery>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace {

using zntest::RecordedRequest;
using zntest::ScriptedResponse;
using zntest::ScriptedService;
using zntest::describe;
using zntest::fileNameOnWire;
using zntest::indexesOf;
using zntest::md5Of;
using zntest::patterned;

// Followed by the upload id in the requests on an open upload.
const QByteArray uploadIdPrefix = QByteArrayLiteral("/api/v5/upload/");

// Needs the exact path: with an upload id behind it, the same PUT is an end upload.
bool isStartUpload(const RecordedRequest& request)
{
    return request.method == "PUT" && request.path == "/api/v5/upload";
}

// The prefix ends in a slash, so the bare start-upload path cannot match here or in isEndUpload();
// the method separates a block from an end.
bool isDataBlock(const RecordedRequest& request)
{
    return request.method == "POST" && request.path.startsWith(uploadIdPrefix);
}

bool isEndUpload(const RecordedRequest& request)
{
    return request.method == "PUT" && request.path.startsWith(uploadIdPrefix);
}

// Decodes percent escapes fully, so a suffix such as "a&b=c" can be compared with plain text. A
// member that is absent gives an empty string.
QString queryValue(const RecordedRequest& request, const QString& name)
{
    return QUrlQuery(QString::fromUtf8(request.query)).queryItemValue(name, QUrl::FullyDecoded);
}

// One line per request of the upload phase, the way a reader of the wire would note it.
QString labelOf(const RecordedRequest& request)
{
    if (isStartUpload(request))
        return QStringLiteral("start ") + fileNameOnWire(request);
    // A POST to /api/v5/upload/U1 with the header Upload-Part: 2 becomes "block U1 part 2".
    // Passing both values to one arg() call keeps a percent sign in the id from being taken for a
    // place marker.
    if (isDataBlock(request))
        return QStringLiteral("block %1 part %2")
            .arg(QString::fromUtf8(request.path.mid(uploadIdPrefix.size())),
                QString::fromLatin1(request.header("Upload-Part")));
    if (isEndUpload(request))
        return QStringLiteral("end ") + QString::fromUtf8(request.path.mid(uploadIdPrefix.size()));
    // Requests outside the upload phase keep method and path, for example "POST
    // /api/v5/commit/convert", so a commit that comes too early shows up in the order.
    return QString::fromLatin1(request.method + ' ' + request.path);
}

QStringList labelsOf(const QList<RecordedRequest>& requests)
{
    QStringList labels;
    for (const RecordedRequest& request : requests)
        labels.append(labelOf(request));
    return labels;
}

// An id that is missing or not text comes back as an empty string, so a comparison with a real id
// fails instead of crashing.
QString committedFileId(const RecordedRequest& commit)
{
    return zntest::filesInfoElement(commit).value(QStringLiteral("fileid")).toString();
}

class UploadTest : public zntest::EngineTest
{
protected:
    // The first value of each recorded progress signal, in order of arrival. It is one running
    // total over the files of the task, not a count per file.
    QList<qint64> uploadedValues() const
    {
        QList<qint64> values;
        for (const QList<QVariant>& arguments : uploadBytes)
            values.append(arguments.at(0).toLongLong());
        return values;
    }

    // The second value of a progress signal is the size of the inputs together and must be the
    // same in each signal; the first may reach it but not pass it.
    void expectTotalsEqualInput() const
    {
        for (const QList<QVariant>& arguments : uploadBytes) {
            EXPECT_EQ(arguments.at(1).toLongLong(), probe.inputBytesTotal());
            EXPECT_LE(arguments.at(0).toLongLong(), probe.inputBytesTotal());
        }
    }

    // Each output holds what the service made of its own input.
    void expectConverted(const QList<QByteArray>& inputs) const
    {
        // Compared inside EXPECT_TRUE so that a failure prints the index and not two whole
        // documents.
        for (int i = 0; i < inputs.size(); ++i)
            EXPECT_TRUE(output(i) == ScriptedService::convert(inputs.at(i))) << "output " << i;
    }

    QList<RecordedRequest> startUploads() const { return zntest::requestsWhere(server, isStartUpload); }
    QList<RecordedRequest> dataBlocks() const { return zntest::requestsWhere(server, isDataBlock); }

    // Joins the bodies in order of arrival, which gives the file back if its blocks were sent from
    // front to back without repeats.
    QByteArray receivedFor(const QByteArray& uploadPath) const
    {
        QByteArray received;
        for (const RecordedRequest& block : dataBlocks())
            if (block.path == uploadPath)
                received += block.body;
        return received;
    }
};

// Steps of a run that stores its results. A task without files, or one whose results stay with the
// service, has no DownloadStarted.
const QList<ZnTransferStep> fullRunSteps{
    UploadStarted, StartUploadDone, DataBlocksDone, EndUploadDone, DownloadStarted, TransferFinished};

// --- Several files through the scripted service ----------------------------------------------

TEST_F(UploadTest, FilesAreStartedThenSentBlockByBlockThenClosedInThatOrder)
{
    // With blocks of 4096 bytes, the 10000 bytes of a make blocks of 4096, 4096 and 1808. The
    // second file fits one block exactly and must not be followed by an empty one, and the third
    // is a single byte: five blocks in all.
    ScriptedService service(server, 4096);
    const QByteArray a = patterned(10000, 1), b = patterned(4096, 2), c = patterned(1, 3);
    addDocument(QStringLiteral("a.docx"), a);
    addDocument(QStringLiteral("b.docx"), b);
    addDocument(QStringLiteral("c.docx"), c);

    start();
    ASSERT_TRUE(waitForEnd());
    ASSERT_TRUE(errors.isEmpty());

    // Three starts, five blocks, three ends and the first commit make twelve labels; mid() cuts
    // off the requests after that.
    const QStringList expectedUploadPhase{
        QStringLiteral("start a.docx"),
        QStringLiteral("start b.docx"),
        QStringLiteral("start c.docx"),
        QStringLiteral("block U1 part 1"),
        QStringLiteral("block U1 part 2"),
        QStringLiteral("block U1 part 3"),
        QStringLiteral("block U2 part 1"),
        QStringLiteral("block U3 part 1"),
        QStringLiteral("end U1"),
        QStringLiteral("end U2"),
        QStringLiteral("end U3"),
        QStringLiteral("POST /api/v5/commit/convert"),
    };
    EXPECT_EQ(labelsOf(server.requests()).mid(0, expectedUploadPhase.size()), expectedUploadPhase);

    const QList<RecordedRequest> starts = startUploads();
    ASSERT_EQ(starts.size(), 3);
    const QByteArray contents[] = {a, b, c};
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(queryValue(starts.at(i), QStringLiteral("md5")), md5Of(contents[i]));
        EXPECT_EQ(queryValue(starts.at(i), QStringLiteral("size")), QString::number(contents[i].size()));
        EXPECT_EQ(queryValue(starts.at(i), QStringLiteral("type")), QStringLiteral("docx"));
    }
    const QList<RecordedRequest> blocks = dataBlocks();
    ASSERT_EQ(blocks.size(), 5);
    // a.mid(8192) runs to the end of the file and is 1808 bytes long. The Content-Length check
    // below shows that the short block is also announced as short.
    const QByteArray expectedBodies[] = {a.mid(0, 4096), a.mid(4096, 4096), a.mid(8192), b, c};
    for (int i = 0; i < blocks.size(); ++i) {
        EXPECT_TRUE(blocks.at(i).body == expectedBodies[i]) << "block " << i;
        EXPECT_EQ(blocks.at(i).header("Content-Length").toInt(), expectedBodies[i].size()) << "block " << i;
    }

    EXPECT_EQ(stepList(), fullRunSteps);
    // Progress runs on across files: 8192 + 1808 = 10000 ends the first, 4096 more gives 14096,
    // and the last byte 14097.
    EXPECT_EQ(uploadedValues(), (QList<qint64>{4096, 8192, 10000, 14096, 14097}));
    expectTotalsEqualInput();
    expectConverted({a, b, c});
}

TEST_F(UploadTest, FileKnownByItsDigestSkipsItsBlocksAndIsCommittedFirst)
{
    ScriptedService service(server, 4096);
    const QByteArray a = patterned(5000, 1), b = patterned(3000, 2), c = patterned(6000, 3);
    // Returns the id under which the service keeps this content. The digest in the start upload is
    // what makes the service answer with that id instead of opening an upload.
    const QString knownId = service.preload(b);
    addDocument(QStringLiteral("a.docx"), a);
    addDocument(QStringLiteral("b.docx"), b);
    addDocument(QStringLiteral("c.docx"), c);
    // Copied inside the EndUploadDone signal, since the commits that follow take the files out of
    // the queue again.
    QList<int> commitOrder;
    QObject::connect(&manager, &ZnTransferRequestManager::signalTransferStep, [&](ZnTransferStep step) {
        if (step == EndUploadDone)
            commitOrder = indexesOf(probe.commitQueue());
    });

    start();
    ASSERT_TRUE(waitForEnd());
    ASSERT_TRUE(errors.isEmpty());

    EXPECT_EQ(labelsOf(startUploads()),
        (QStringList{
            QStringLiteral("start a.docx"), QStringLiteral("start b.docx"), QStringLiteral("start c.docx")}));
    EXPECT_TRUE(receivedFor("/api/v5/upload/U1") == a);
    // Upload ids are given to opened uploads alone, so U2 belongs to the third file and not to the
    // second.
    EXPECT_TRUE(receivedFor("/api/v5/upload/U2") == c);
    // 5000 and 6000 bytes need two blocks each, and the known file adds none.
    EXPECT_EQ(dataBlocks().size(), 4);
    EXPECT_EQ(labelsOf(requestsTo("PUT", QStringLiteral("/api/v5/upload/"))),
        (QStringList{QStringLiteral("end U1"), QStringLiteral("end U2")}));

    // File 1 joined the commit queue with the reply to its start upload, while files 0 and 2 had
    // to wait for their end uploads.
    EXPECT_EQ(commitOrder, (QList<int>{1, 0, 2}));
    const QList<RecordedRequest> commits = requestsTo("POST", QStringLiteral("/api/v5/commit/"));
    ASSERT_EQ(commits.size(), 3);
    EXPECT_EQ(committedFileId(commits.at(0)), knownId);
    EXPECT_NE(committedFileId(commits.at(1)), knownId);
    EXPECT_NE(committedFileId(commits.at(2)), knownId);
    EXPECT_NE(committedFileId(commits.at(1)), committedFileId(commits.at(2)));

    // The known file counts whole from its start upload on; the others as acknowledged.
    EXPECT_EQ(uploadedValues(), (QList<qint64>{3000 + 4096, 3000 + 5000, 8000 + 4096, 8000 + 6000}));
    expectTotalsEqualInput();
    expectConverted({a, b, c});
}

struct NothingToSend
{
    const char* name;
    // Number of files, each of them preloaded on the service; 0 gives a task with nothing in it.
    int documents;
    QList<ZnTransferStep> steps;
};

ZNTEST_PRINT_ROW_AS_ITS_NAME(NothingToSend)

using NothingToSendTest = zntest::TableTest<UploadTest, NothingToSend>;

TEST_P(NothingToSendTest, StepsFollowOneAnotherWithoutBlocksOrEndUploads)
{
    ScriptedService service(server);
    for (int i = 0; i < GetParam().documents; ++i) {
        // Size and seed change with the index, so the documents have different digests.
        const QByteArray content = patterned(3000 + i, static_cast<quint32>(i + 1));
        service.preload(content);
        addDocument(QStringLiteral("doc%1.docx").arg(i), content);
    }

    start();
    ASSERT_TRUE(waitForEnd());

    EXPECT_TRUE(errors.isEmpty());
    EXPECT_EQ(stepList(), GetParam().steps);
    EXPECT_EQ(startUploads().size(), GetParam().documents);
    EXPECT_TRUE(dataBlocks().isEmpty());
    EXPECT_TRUE(requestsTo("PUT", QStringLiteral("/api/v5/upload/")).isEmpty());
    // Without a block there is no progress signal, yet known files count as uploaded in the
    // engine's own total. With no file at all both sides of the next check are 0.
    EXPECT_EQ(uploadBytes.count(), 0);
    EXPECT_EQ(probe.uploadedBytes(), probe.inputBytesTotal());
}

// An empty task still passes through the upload steps and finishes; DownloadStarted is missing
// because there is no result to fetch.
INSTANTIATE_TEST_SUITE_P(Tasks, NothingToSendTest,
    ::testing::Values(NothingToSend{"everyFileKnown", 2, fullRunSteps},
        NothingToSend{
            "noFile", 0, {UploadStarted, StartUploadDone, DataBlocksDone, EndUploadDone, TransferFinished}}),
    zntest::RowName());

TEST_F(UploadTest, DigestOfALargeFileIsRight)
{
    ScriptedService service(server, 1 << 20);
    // 6 MiB and 123 bytes are 6291579 bytes: six full blocks and a last one of 123, with a digest
    // that has to cover the odd tail as well.
    const QByteArray content = patterned(6 * (1 << 20) + 123);
    addDocument(QStringLiteral("large.docx"), content);

    start();
    ASSERT_TRUE(waitForEnd(60000));
    ASSERT_TRUE(errors.isEmpty());

    const QList<RecordedRequest> starts = startUploads();
    ASSERT_FALSE(starts.isEmpty());
    EXPECT_EQ(queryValue(starts.first(), QStringLiteral("md5")), md5Of(content));
    EXPECT_TRUE(receivedFor("/api/v5/upload/U1") == content);
    ASSERT_FALSE(uploadedValues().isEmpty());
    EXPECT_EQ(uploadedValues().last(), content.size());
    expectConverted({content});
}

struct HandedDigestRow
{
    const char* name;
    // Which documents' digests come with the start, if a list comes at all.
    std::optional<QList<bool>> handedOver;
    // The document whose digest the engine takes last itself; -1: it takes none.
    int lastDigestedByTheEngine;
};

ZNTEST_PRINT_ROW_AS_ITS_NAME(HandedDigestRow)

using HandedDigestTest = zntest::TableTest<UploadTest, HandedDigestRow>;

// A digest taken while the input was staged goes out as it is: the engine reads that input
// once, for its blocks, and takes only the digests nobody handed over.
TEST_P(HandedDigestTest, IsSentWithoutReadingTheInputForIt)
{
    const HandedDigestRow& row = GetParam();
    ScriptedService service(server);
    const QList<QByteArray> contents{patterned(3 * (1 << 20) + 5), "the second document"};
    addDocument(QStringLiteral("first.docx"), contents.at(0));
    addDocument(QStringLiteral("second.txt"), contents.at(1));
    // The NoneComes row makes no call at all, which is not the same as handing over an empty list.
    if (row.handedOver) {
        QStringList digests;
        // An entry left empty keeps its place, because digests are matched to documents by
        // position; the engine then has to take that digest itself.
        for (int i = 0; i < row.handedOver->size(); ++i)
            digests.append(row.handedOver->at(i) ? md5Of(contents.at(i)) : QString());
        manager.onStagedDigests(digests);
    }

    start();
    ASSERT_TRUE(waitForEnd(60000));

    EXPECT_TRUE(finished()) << zntest::describe(firstError());
    const QList<RecordedRequest> starts = startUploads();
    ASSERT_EQ(starts.size(), 2);
    // The wire shows the right digests whoever took them, so this does not tell a handed digest
    // from one the engine took. The check of engineDigest() below does.
    for (int i = 0; i < 2; ++i)
        EXPECT_EQ(queryValue(starts.at(i), QStringLiteral("md5")), md5Of(contents.at(i))) << i;
    // engineDigest() gives the digest the engine took last. With none handed over both files are
    // digested in order, so it is the second's; with just the second handed over it is the
    // first's.
    EXPECT_EQ(probe.engineDigest(), row.lastDigestedByTheEngine < 0
                                        ? QString() : md5Of(contents.at(row.lastDigestedByTheEngine)));
    expectConverted(contents);
}

// A list of one entry covers one of the two documents, and the place missing at its end is treated
// like an empty one.
const HandedDigestRow handedDigestRows[] = {
    {"NoneComes", std::nullopt, 1},
    {"AllComeWithTheStart", QList<bool>{true, true}, -1},
    {"FirstComesSecondIsLeftToTheEngine", QList<bool>{true, false}, 1},
    {"SecondComesFirstIsLeftToTheEngine", QList<bool>{false, true}, 0},
    {"ShorterListLeavesTheRestToTheEngine", QList<bool>{true}, 1},
};

INSTANTIATE_TEST_SUITE_P(Engine, HandedDigestTest, ::testing::ValuesIn(handedDigestRows),
                         zntest::RowName());

// Digests handed over belong to the start that follows them: the next start without any
// has its inputs digested by the engine.
TEST_F(UploadTest, HandedDigestsServeOnlyTheStartThatFollows)
{
    ScriptedService service(server);
    const QByteArray content = "a document digested by the stager";
    addDocument(QStringLiteral("one.txt"), content);
    task.storageType = QStringLiteral("kept");
    manager.onStagedDigests({md5Of(content)});
    start();
    ASSERT_TRUE(waitForEnd());
    ASSERT_TRUE(finished()) << zntest::describe(firstError());
    // Shows that the first run used the digest it was handed. Without this the last comparison
    // could pass on a value left over from that run.
    ASSERT_TRUE(probe.engineDigest().isEmpty());
    // Forgets the first run's steps; its TransferFinished could otherwise end the wait below
    // before the second run is through.
    steps.clear();

    start();
    ASSERT_TRUE(zntest::waitFor([&] { return finished(); }));

    EXPECT_EQ(probe.engineDigest(), md5Of(content));
}

// A digest that takes many turns of the event loop still covers the whole file, once: the
// service knows the content by it and no block is sent.
TEST_F(UploadTest, DigestTakenOverManyTurnsNamesTheWholeFile)
{
    ScriptedService service(server);
    // 40 MiB and 7 bytes, 41943047 in all. The service finds content by its digest, so a piece
    // left out or counted twice would make it open an upload and take blocks.
    const QByteArray content = patterned(40 * (1 << 20) + 7);
    service.preload(content);
    addDocument(QStringLiteral("large.docx"), content);
    task.storageType = QStringLiteral("kept");

    start();
    ASSERT_TRUE(waitForEnd(60000));

    EXPECT_TRUE(finished()) << zntest::describe(firstError());
    const QList<RecordedRequest> starts = startUploads();
    ASSERT_EQ(starts.size(), 1);
    EXPECT_EQ(queryValue(starts.first(), QStringLiteral("md5")), md5Of(content));
    EXPECT_TRUE(dataBlocks().isEmpty());
}

// The suffix is the user's text: on the wire it must neither add nor cut query members.
TEST_F(UploadTest, SuffixWithQueryCharactersKeepsTheQueryIntact)
{
    struct Document
    {
        QString name;
        QByteArray content;
        QString suffix;
    };
    // Sent raw, "a&b=c" would end the value at "a" and add a member "b", and the "#" in "c#d"
    // would start a fragment and cut off what comes after it.
    const Document documents[] = {
        {QStringLiteral("notes.a&b=c"), "ampersand", QStringLiteral("a&b=c")},
        {QStringLiteral("x.c#d"), "hash", QStringLiteral("c#d")},
    };
    ScriptedService service(server);
    for (const Document& document : documents)
        addDocument(document.name, document.content);

    start();
    ASSERT_TRUE(waitForEnd());
    ASSERT_TRUE(errors.isEmpty());

    const QList<RecordedRequest> starts = startUploads();
    ASSERT_EQ(starts.size(), 2);
    for (int i = 0; i < 2; ++i) {
        const RecordedRequest& request = starts.at(i);
        // Four members and not five: a raw "&" in the suffix would split off one more.
        EXPECT_EQ(QUrlQuery(QString::fromUtf8(request.query)).queryItems().size(), 4)
            << request.query.toStdString();
        EXPECT_EQ(queryValue(request, QStringLiteral("md5")), md5Of(documents[i].content));
        EXPECT_EQ(queryValue(request, QStringLiteral("type")), documents[i].suffix);
        EXPECT_EQ(fileNameOnWire(request), documents[i].name);
    }
}

// --- The service decides where each block starts and how long it is -----------------------

struct Slice
{
    // Where the block starts in the file. The length beside it is what is really sent, which near
    // the end is less than the size asked for, and part is the expected Upload-Part header.
    int offset;
    int length;
    int part;
};

struct BlockScript
{
    const char* name;
    QJsonObject startReply;                // beyond "uploadid"
    QList<ScriptedResponse> blockReplies;  // the last one repeats
    // Slices expected on the wire; when the list is empty, the upload is ended without a block.
    QList<Slice> blocks;
    // Progress signals expected, one for each block reply.
    QList<qint64> uploaded;
};

ZNTEST_PRINT_ROW_AS_ITS_NAME(BlockScript)

const int scriptedFileSize = 10000;

// A reply describes the block to come and not the one just received: currentSize is where it
// starts, nextSize its greatest length and nextPart its number.
ScriptedResponse blockReply(int currentSize, int nextSize, int nextPart)
{
    return ScriptedResponse::json({{QStringLiteral("currentsize"), currentSize},
        {QStringLiteral("nextsize"), nextSize}, {QStringLiteral("nextpart"), nextPart}});
}

ScriptedResponse withSleep(ScriptedResponse reply)
{
    // Takes the finished reply apart to add one member, so its three numbers stay as blockReply()
    // wrote them.
    QJsonObject body = QJsonDocument::fromJson(reply.body).object();
    // More than the 4000 that the test gives waitForEnd(), so a single pause that was waited for
    // would miss the limit.
    body.insert(QStringLiteral("nextsleep"), 5000);
    return ScriptedResponse::json(body);
}

// The part defaults to 1; one row passes 5 and later 9 to show that the engine takes the number
// from the service instead of counting.
QJsonObject firstBlock(int nextSize, int nextPart = 1)
{
    return {{QStringLiteral("nextsize"), nextSize}, {QStringLiteral("nextpart"), nextPart}};
}

// A block starts at "currentsize" and has the smaller of "nextsize" and the bytes left: at 8000 of
// 10000 with 4000 asked, 2000 go out. Sending ends when "nextsize" is missing or 0, or when the
// position is negative or not before the end of the file. Signalled progress does not fall and
// stops at the file size: a reply of 1000 after 5000 leaves 5000, and 20000 gives 10000.
std::vector<BlockScript> blockScripts()
{
    return {
        {"sequentialWithShortLastBlock", firstBlock(4000),
            {blockReply(4000, 4000, 2), blockReply(8000, 4000, 3), blockReply(10000, 4000, 4)},
            {{0, 4000, 1}, {4000, 4000, 2}, {8000, 2000, 3}}, {4000, 8000, 10000}},
        {"offsetsOutOfOrder", firstBlock(1000),
            {blockReply(5000, 2000, 2), blockReply(1000, 1000, 3), blockReply(9000, 5000, 4),
                blockReply(10000, 0, 5)},
            {{0, 1000, 1}, {5000, 2000, 2}, {1000, 1000, 3}, {9000, 1000, 4}}, {5000, 5000, 9000, 10000}},
        {"nextSizeZero", firstBlock(3000), {blockReply(3000, 0, 2)}, {{0, 3000, 1}}, {3000}},
        {"nextSizeMissing", firstBlock(3000),
            {ScriptedResponse::json(
                {{QStringLiteral("currentsize"), 3000}, {QStringLiteral("nextpart"), 2}})},
            {{0, 3000, 1}}, {3000}},
        {"currentSizeIsTheFileSize", firstBlock(10000), {blockReply(10000, 10000, 2)}, {{0, 10000, 1}},
            {10000}},
        {"currentSizePastTheEnd", firstBlock(6000), {blockReply(6000, 6000, 2), blockReply(20000, 6000, 3)},
            {{0, 6000, 1}, {6000, 4000, 2}}, {6000, 10000}},
        {"partNumbersFromTheService", firstBlock(4000, 5),
            {blockReply(4000, 6000, 9), blockReply(10000, 1, 2)}, {{0, 4000, 5}, {4000, 6000, 9}},
            {4000, 10000}},
        // A position the file cannot take sends nothing rather than bytes from elsewhere.
        {"negativeCurrentSize", firstBlock(4000), {blockReply(4000, 4000, 2), blockReply(-5, 4000, 3)},
            {{0, 4000, 1}, {4000, 4000, 2}}, {4000, 4000}},
        {"startReplyWithoutNextSize", {{QStringLiteral("nextpart"), 1}}, {blockReply(0, 0, 0)}, {}, {}},
        // Up to seven replies in a row may ask for the same block again.
        {"oneBlockAskedAgainSevenTimes", firstBlock(4000),
            {blockReply(4000, 4000, 2), blockReply(4000, 4000, 2), blockReply(4000, 4000, 2),
                blockReply(4000, 4000, 2), blockReply(4000, 4000, 2), blockReply(4000, 4000, 2),
                blockReply(4000, 4000, 2), blockReply(4000, 4000, 2), blockReply(8000, 4000, 3),
                blockReply(10000, 0, 4)},
            {{0, 4000, 1}, {4000, 4000, 2}, {4000, 4000, 2}, {4000, 4000, 2}, {4000, 4000, 2},
                {4000, 4000, 2}, {4000, 4000, 2}, {4000, 4000, 2}, {4000, 4000, 2}, {8000, 2000, 3}},
            {4000, 4000, 4000, 4000, 4000, 4000, 4000, 4000, 8000, 10000}},
        // The pause the service asks for is not waited: the run ends long before one of them.
        {"nextSleepNotWaited", firstBlock(4000),
            {withSleep(blockReply(4000, 4000, 2)), withSleep(blockReply(8000, 4000, 3)),
                withSleep(blockReply(10000, 0, 4))},
            {{0, 4000, 1}, {4000, 4000, 2}, {8000, 2000, 3}}, {4000, 8000, 10000}},
    };
}

// Carries the parameter interface itself so that scriptService() can read the row with GetParam().
class BlockScriptTest : public UploadTest, public ::testing::WithParamInterface<BlockScript>
{
protected:
    // Scripts the whole run with fixed ids: upload UP-7 ends as file F-7, which is committed as
    // job J-7 and reported at 100 on the first query. The ids are part of the routes, so a request
    // with a wrong id does not get its scripted reply.
    void scriptService()
    {
        QJsonObject startReply = GetParam().startReply;
        // Added here so that the rows describe the blocks alone. Even the row without "nextsize"
        // thereby counts as an opened upload and not as a reply without ids.
        startReply.insert(QStringLiteral("uploadid"), QStringLiteral("UP-7"));
        server.onSequence("PUT", QStringLiteral("/api/v5/upload"), {ScriptedResponse::json(startReply)});
        server.onSequence("POST", QStringLiteral("/api/v5/upload/UP-7"), GetParam().blockReplies);
        server.onSequence("PUT", QStringLiteral("/api/v5/upload/UP-7"),
            {ScriptedResponse::json({{QStringLiteral("fileid"), QStringLiteral("F-7")}})});
        server.onSequence("POST", QStringLiteral("/api/v5/commit/convert"),
            {ScriptedResponse::json({{QStringLiteral("jobid"), QStringLiteral("J-7")}})});
        server.onSequence("GET", QStringLiteral("/api/v5/query/J-7"),
            {ScriptedResponse::json({{QStringLiteral("progress"), 100}})});
        // The results stay with the service, so the run ends after the query.
        task.storageType.clear();
    }
};

TEST_P(BlockScriptTest, SendsTheSlicesTheServiceAsksFor)
{
    const BlockScript& row = GetParam();
    scriptService();
    const QByteArray content = patterned(scriptedFileSize);
    addDocument(QStringLiteral("scripted.docx"), content);

    start();
    ASSERT_TRUE(waitForEnd(4000));
    ASSERT_TRUE(errors.isEmpty());
    ASSERT_TRUE(finished());

    const QList<RecordedRequest> blocks = dataBlocks();
    // Fatal on a mismatch because the loop reads both lists by the same index.
    ASSERT_EQ(blocks.size(), row.blocks.size());
    for (int i = 0; i < blocks.size(); ++i) {
        const Slice& slice = row.blocks.at(i);
        EXPECT_TRUE(blocks.at(i).body == content.mid(slice.offset, slice.length))
            << "block " << i << " is not bytes " << slice.offset << " to " << slice.offset + slice.length;
        EXPECT_EQ(blocks.at(i).header("Upload-Part"), QByteArray::number(slice.part)) << "block " << i;
        EXPECT_EQ(blocks.at(i).header("Content-Length"), QByteArray::number(slice.length)) << "block " << i;
    }
    EXPECT_EQ(uploadedValues(), row.uploaded);
    expectTotalsEqualInput();

    // The upload is ended exactly once, also in rows where the service stopped asking before 10000
    // bytes were sent: the service decides when it has enough.
    EXPECT_EQ(labelsOf(requestsTo("PUT", QStringLiteral("/api/v5/upload/"))),
        QStringList{QStringLiteral("end UP-7")});
    const QList<RecordedRequest> commits = requestsTo("POST", QStringLiteral("/api/v5/commit/"));
    ASSERT_EQ(commits.size(), 1);
    EXPECT_EQ(committedFileId(commits.first()), QStringLiteral("F-7"));
    EXPECT_EQ(stepList(),
        (QList<ZnTransferStep>{
            UploadStarted, StartUploadDone, DataBlocksDone, EndUploadDone, TransferFinished}));
}

INSTANTIATE_TEST_SUITE_P(Replies, BlockScriptTest, ::testing::ValuesIn(blockScripts()),
    zntest::RowName());

// --- Block replies the sequence cannot go on from ---------------------------------------------

struct RefusedBlockScript
{
    const char* name;
    QList<ScriptedResponse> blockReplies;  // the last one repeats
    // Blocks received until the error, counting the one whose reply could not be used.
    int blocksSent;
    QString message;
};

ZNTEST_PRINT_ROW_AS_ITS_NAME(RefusedBlockScript)

const QString noCurrentSize = QStringLiteral(R"(the reply has no numeric "currentsize")");
// Counts replies in a row: 8 without growth end the task, while blockScripts() has a row with 7
// that goes on once the position grows again.
const QString notGrowing = QStringLiteral(R"("currentsize" has not grown for 8 replies)");

// A reply with the default success status over a body that is not JSON.
ScriptedResponse plainText(const QByteArray& body)
{
    ScriptedResponse reply;
    reply.body = body;
    reply.contentType = "text/plain";
    return reply;
}

std::vector<RefusedBlockScript> refusedBlockScripts()
{
    // Keeps "nextsize" and "nextpart" valid, so the row's "currentsize" alone decides the outcome.
    const auto withCurrentSize = [](const QJsonValue& value) {
        return ScriptedResponse::json({{QStringLiteral("currentsize"), value},
            {QStringLiteral("nextsize"), 4000}, {QStringLiteral("nextpart"), 2}});
    };
    // An unusable position is refused at once, after one block; 4000.5 is a number but no byte
    // position. In the stalled rows the replies that grow come on top of the 8: staying at 0 gives
    // 8 blocks, growing once gives 9, and going to 4000, 8000 and back to 4000 gives 2 + 8 = 10.
    return {
        // Read as position 0 and no more bytes, each of these would close the upload after
        // the first block.
        {"notJson", {plainText("accepted")}, 1, noCurrentSize},
        {"emptyObject", {ScriptedResponse::json({})}, 1, noCurrentSize},
        {"currentSizeAsText", {withCurrentSize(QStringLiteral("4000"))}, 1, noCurrentSize},
        {"currentSizeNotWhole", {withCurrentSize(4000.5)}, 1, noCurrentSize},
        {"currentSizeNull", {withCurrentSize(QJsonValue::Null)}, 1, noCurrentSize},
        // The same block again and again, at the start or half-way.
        {"neverMoves", {blockReply(0, 4000, 1)}, 8, notGrowing},
        {"stopsAfterTheFirstBlock", {blockReply(4000, 4000, 2)}, 9, notGrowing},
        {"goesBackAfterTheSecondBlock", {blockReply(4000, 4000, 2), blockReply(8000, 4000, 3),
                                            blockReply(4000, 4000, 2)}, 10, notGrowing},
    };
}

using RefusedBlockScriptTest = zntest::TableTest<UploadTest, RefusedBlockScript>;

TEST_P(RefusedBlockScriptTest, EndsTheTaskWithoutClosingTheUpload)
{
    const RefusedBlockScript& row = GetParam();
    // Asks for 4000 bytes as part 1, so the first reply in the row answers the block at position
    // 0.
    server.onSequence("PUT", QStringLiteral("/api/v5/upload"),
        {ScriptedResponse::json({{QStringLiteral("uploadid"), QStringLiteral("UP-7")},
            {QStringLiteral("nextsize"), 4000}, {QStringLiteral("nextpart"), 1}})});
    server.onSequence("POST", QStringLiteral("/api/v5/upload/UP-7"), row.blockReplies);
    addDocument(QStringLiteral("scripted.docx"), patterned(scriptedFileSize));

    start();
    ASSERT_TRUE(waitForEnd(4000));
    zntest::settle(100);

    // The code is "200" because the reply succeeded as HTTP; what failed is its content.
    EXPECT_EQ(describe(firstError()), describe({UploadDataBlockError, QStringLiteral("200"), row.message}));
    EXPECT_EQ(dataBlocks().size(), row.blocksSent);
    // One start upload plus the blocks. An end upload would have the service close a file whose
    // bytes are not known to be complete, and the error does not send a cancel by itself either.
    EXPECT_EQ(server.requestCount(), row.blocksSent + 1) << "nothing after the last block";
    EXPECT_FALSE(probe.records().front().inputFile->isOpen());
}

INSTANTIATE_TEST_SUITE_P(Replies, RefusedBlockScriptTest, ::testing::ValuesIn(refusedBlockScripts()),
    zntest::RowName());

// --- Stop during the upload -------------------------------------------------------------------

// A service that opens uploads "U1", "U2", ... and takes blocks of 4096 bytes. It holds back
// the answer to one chosen request so the test can stop the task while it is in flight, and
// notes how many cancels it is answering at once.
class HoldingService
{
public:
    // The handlers hold a pointer to this object, so it has to stay in place while requests can
    // arrive. The held occurrence is counted from 1 over requests of the held kind, and
    // cancelStatus is the answer to the DELETE requests.
    HoldingService(zntest::TestServer& server, QByteArray heldKind, int heldOccurrence, int cancelStatus,
        QByteArray knownDocumentMd5)
        : m_heldKind(std::move(heldKind))
        , m_heldOccurrence(heldOccurrence)
        , m_knownMd5(std::move(knownDocumentMd5))
    {
        server.on("PUT", QStringLiteral("/api/v5/upload"),
            [this](const RecordedRequest& r) { return startUpload(r); });
        server.on("POST", QStringLiteral("/api/v5/upload/([^/]+)"),
            [this](const RecordedRequest& r) { return dataBlock(r); });
        server.on("DELETE", QStringLiteral("/api/v5/upload/([^/]+)"),
            [this, cancelStatus](const RecordedRequest&) { return cancel(cancelStatus); });
    }

    // Meant to be read once the cancels are through; 1 means that they came one after another.
    int mostCancelsAtOnce() const { return m_mostCancelsAtOnce; }

private:
    // Splits a document of 10000 bytes into three blocks, so the sixth block overall is the last
    // one of the second file.
    static constexpr int blockSize = 4096;
    // Leaves the test a second to see the request and stop the task before the reply goes out.
    static constexpr int heldForMs = 1000;

    // Called with m_mutex held, which guards the counters. The && skips the increment for other
    // kinds, so with "block" and 2 the first block is answered at once and the second after
    // heldForMs, however many start uploads came before.
    ScriptedResponse hold(ScriptedResponse reply, const QByteArray& kind)
    {
        if (kind == m_heldKind && ++m_occurrences[kind] == m_heldOccurrence)
            reply.delayMs = heldForMs;
        return reply;
    }

    ScriptedResponse startUpload(const RecordedRequest& r)
    {
        // Requests can be answered on several threads, so ids and counters change under the lock.
        // The delay is just a value in the reply, so the lock is not held while it lasts.
        std::lock_guard<std::mutex> lock(m_mutex);
        const QByteArray md5
            = QUrlQuery(QString::fromUtf8(r.query)).queryItemValue(QStringLiteral("md5")).toLatin1();
        if (md5 == m_knownMd5)
            return hold(
                ScriptedResponse::json({{QStringLiteral("fileid"), QStringLiteral("F-known")}}), "start");
        // Goes up for new content alone: if the second of three documents is known, the third gets
        // U2.
        const QString uploadId = QStringLiteral("U%1").arg(++m_uploads);
        return hold(ScriptedResponse::json({{QStringLiteral("uploadid"), uploadId},
                        {QStringLiteral("nextpart"), 1}, {QStringLiteral("nextsize"), blockSize}}),
            "start");
    }

    ScriptedResponse dataBlock(const RecordedRequest& r)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Adds up per upload path, so "currentsize" goes 4096, 8192, 10000 for one document. The
        // last value is the file size, which ends its blocks although "nextsize" still says 4096.
        int& received = m_received[r.path];
        received += r.body.size();
        return hold(blockReply(received, blockSize, r.header("Upload-Part").toInt() + 1), "block");
    }

    ScriptedResponse cancel(int status)
    {
        // Takes no lock: sleeping below with m_mutex held would let the cancels in one by one, and
        // the count would stay at 1.
        const int atOnce = ++m_cancelsNow;
        int most = m_mostCancelsAtOnce;
        // Raises the maximum without a lock. If another thread changed it first,
        // compare_exchange_weak loads the new value into most and the loop checks again, so a
        // higher count is not overwritten by a lower one.
        while (atOnce > most && !m_mostCancelsAtOnce.compare_exchange_weak(most, atOnce)) { }
        // Long enough for the other cancels, sent without waiting, to arrive meanwhile.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        // Comes after the pause, so that cancels arriving during it are counted together.
        --m_cancelsNow;
        return ScriptedResponse::json({}, status);
    }

    const QByteArray m_heldKind;
    const int m_heldOccurrence;
    const QByteArray m_knownMd5;
    std::mutex m_mutex;
    std::map<QByteArray, int> m_occurrences;
    // Bytes received so far by upload path; guarded by m_mutex like m_occurrences and m_uploads.
    std::map<QByteArray, int> m_received;
    int m_uploads = 0;
    // Atomic, as is the maximum below, because cancel() runs without the lock.
    std::atomic<int> m_cancelsNow{0};
    std::atomic<int> m_mostCancelsAtOnce{0};
};

struct StopCase
{
    const char* name;
    QByteArray heldKind;  // "start" or "block"
    // Counted from 1 across files, so block numbers go on from one document to the next.
    int heldOccurrence;
    int cancelStatus;
    int knownDocument;  // -1: none
    QList<QByteArray> cancelled;  // in the order of their names
    // The highest number of DELETE requests the service should be answering at the same moment.
    int cancelsAtOnce;
};

ZNTEST_PRINT_ROW_AS_ITS_NAME(StopCase)

using StopDuringUploadTest = zntest::TableTest<UploadTest, StopCase>;

// A block in flight is aborted; a start-upload in flight is let finish. Every upload that is
// open then is cancelled, all at once.
TEST_P(StopDuringUploadTest, CancelsEveryOpenUploadAtOnce)
{
    const StopCase& row = GetParam();
    QByteArray documents[3];
    for (int i = 0; i < 3; ++i) {
        // A seed of its own gives each document its own digest, so the known one is matched alone.
        documents[i] = patterned(10000, static_cast<quint32>(i + 1));
        addDocument(QStringLiteral("doc%1.docx").arg(i), documents[i]);
    }
    const QByteArray knownMd5
        = row.knownDocument < 0 ? QByteArray() : md5Of(documents[row.knownDocument]).toLatin1();
    HoldingService service(server, row.heldKind, row.heldOccurrence, row.cancelStatus, knownMd5);
    // Looks at what reached the server, not at what the engine sent. Once the held request is
    // recorded its reply is still a second away, and the stop falls in between.
    const auto heldRequestArrived = [&] {
        const int count = row.heldKind == "block" ? dataBlocks().size() : startUploads().size();
        return count >= row.heldOccurrence;
    };

    start();
    ASSERT_TRUE(zntest::waitFor(heldRequestArrived));
    // cancelsAfter() starts from this count, so requests sent before the stop stay out of the
    // comparison.
    const int requestsBeforeStop = server.requestCount();
    // One request runs at a time here, so the held one is what the stop meets.
    ASSERT_EQ(probe.pendingRequests().size(), 1);
    manager.onStop();
    EXPECT_TRUE(probe.pendingRequests().isEmpty());

    ASSERT_TRUE(zntest::waitFor([this] { return cancelFinished.count() > 0; }));
    zntest::settle();

    EXPECT_EQ(cancelFinished.count(), 1);
    EXPECT_TRUE(errors.isEmpty());
    // The cancels travel side by side and can arrive in a different order from run to run, hence
    // the comparison in the order of their names.
    EXPECT_EQ(cancelsAfter(requestsBeforeStop), row.cancelled);
    EXPECT_EQ(service.mostCancelsAtOnce(), row.cancelsAtOnce);
    EXPECT_TRUE(probe.dataBlockQueue().isEmpty());
    // The step after the end uploads must not appear, since the uploads are cancelled and there is
    // nothing left to close.
    EXPECT_FALSE(stepSeen(EndUploadDone));
}

// A cancel answered with 500 counts as done: no error is raised and the end is still signalled. In
// the last row the cancel of U1 takes about 300 ms while U2 is opened by a reply held for 1000 ms,
// so the two do not overlap and the count is 1.
INSTANTIATE_TEST_SUITE_P(Moments, StopDuringUploadTest,
    ::testing::Values(StopCase{"firstBlockOfFirstFile", "block", 1, 200, -1,
                          {"/api/v5/upload/U1", "/api/v5/upload/U2", "/api/v5/upload/U3"}, 3},
        StopCase{"secondBlockOfFirstFile", "block", 2, 200, -1,
            {"/api/v5/upload/U1", "/api/v5/upload/U2", "/api/v5/upload/U3"}, 3},
        StopCase{"cancelsAnsweredWith500", "block", 2, 500, -1,
            {"/api/v5/upload/U1", "/api/v5/upload/U2", "/api/v5/upload/U3"}, 3},
        // The known file waits for its commit and has no upload to cancel.
        StopCase{"knownFileIsNotCancelled", "block", 1, 200, 1, {"/api/v5/upload/U1", "/api/v5/upload/U2"}, 2},
        // The first file's blocks are all sent: its upload, open until its end upload, is
        // cancelled with those still sending blocks.
        StopCase{"lastBlockOfSecondFile", "block", 6, 200, -1,
            {"/api/v5/upload/U1", "/api/v5/upload/U2", "/api/v5/upload/U3"}, 3},
        // The first file's upload is cancelled at once; the second's once its start-upload,
        // let finish, has opened it.
        StopCase{"secondStartUpload", "start", 2, 200, -1, {"/api/v5/upload/U1", "/api/v5/upload/U2"}, 1}),
    zntest::RowName());

}  // namespace
