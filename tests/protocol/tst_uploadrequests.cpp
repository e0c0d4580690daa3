/*
 * Pins down the requests that open an upload from a local or a cloud document, send its blocks,
 * and end or cancel it. A test typically writes a temporary file, digests it slice by slice
 * through ZnFileDigest, hands the digest to ZnUploadRequests and compares the resulting ZnApiCall
 * member by member. Nothing goes over a network: the address from addressedTask serves only to
 * turn a call into a URL. The digest has to be complete before the start call is built, since
 * startUpload receives it as an argument.
 */
#include "protocol/ZnFileDigest.h"
#include "protocol/ZnUploadRequests.h"
#include "support/BlockInFile.h"
#include "support/QtPrinters.h"
#include "support/TableRows.h"
#include "support/TestContent.h"

#include <zntransfer/ZnTransferTask.h>

#include <gtest/gtest.h>

#include <QDir>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QUrlQuery>

#include <vector>

namespace {

using zntest::md5Of;
using zntest::patterned;

// A failed write is reported but does not end the test, because GoogleTest's fatal ASSERT_ macros
// need a function returning void. The path comes back either way.
QString writeFile(const QTemporaryDir& dir, const QString& name, const QByteArray& content)
{
    const QString path = dir.filePath(name);
    EXPECT_TRUE(zntest::writeFile(path, content)) << path.toStdString();
    return path;
}

// The digest as the engine takes it, a slice at a time; also how many slices that took.
QString digestOf(const QString& path, int* slices = nullptr)
{
    ZnFileDigest digest;
    digest.start(path);
    int count = 0;
    // The last, possibly short, slice counts too: addSlice returns true for it and false on the
    // call after it. A file of one slice and one byte therefore counts 2.
    while (digest.addSlice())
        ++count;
    if (slices)
        *slices = count;
    // Expected of missing and unreadable files as well: their digest also ends up done, only with
    // an empty text.
    EXPECT_TRUE(digest.isDone());
    return digest.hex();
}

ZnTransferTask addressedTask()
{
    ZnTransferTask task;
    task.scheme = QStringLiteral("http");
    task.host = QStringLiteral("127.0.0.1");
    task.port = QStringLiteral("8080");
    return task;
}

// --- Start upload: the query ---------------------------------------------------------------

struct StartUploadQuery
{
    const char* name;
    QString fileName;
    QByteArray content;
    // The part of the file name after its last dot, so archive.tar.gz gives gz and .hidden gives
    // hidden. A name without a dot gives an empty type.
    QString type;         // as the service reads it
    // Differs from type where a character has a meaning of its own in a query: & would begin a new
    // member and # a fragment. The = is escaped here too, while the padding at the end of
    // encodedName stays a plain =.
    QString encodedType;  // as it stands in the query
    QString encodedName;  // computed with Python's base64.urlsafe_b64encode of the UTF-8 name
};

ZNTEST_PRINT_ROW_AS_ITS_NAME(StartUploadQuery)

std::vector<StartUploadQuery> startUploadQueries()
{
    return {
        {"plainName", QStringLiteral("report.docx"), "hello", QStringLiteral("docx"), QStringLiteral("docx"),
            QStringLiteral("cmVwb3J0LmRvY3g=")},
        {"twoDots", QStringLiteral("archive.tar.gz"), "tarball", QStringLiteral("gz"), QStringLiteral("gz"),
            QStringLiteral("YXJjaGl2ZS50YXIuZ3o=")},
        {"noSuffix", QStringLiteral("README"), "read me", QString(), QString(), QStringLiteral("UkVBRE1F")},
        {"hiddenFile", QStringLiteral(".hidden"), "dot", QStringLiteral("hidden"), QStringLiteral("hidden"),
            QStringLiteral("LmhpZGRlbg==")},
        // The standard alphabet would give "w7/Dv+aWhy5kb2M=".
        {"urlSafeAlphabet", QStringLiteral("\u00ff\u00ff\u6587.doc"), "y", QStringLiteral("doc"),
            QStringLiteral("doc"), QStringLiteral("w7_Dv-aWhy5kb2M=")},
        {"utf8Name", QStringLiteral("Gr\u00f6\u00dfe.pdf"), "pdf", QStringLiteral("pdf"),
            QStringLiteral("pdf"), QStringLiteral("R3LDtsOfZS5wZGY=")},
        {"emptyFile", QStringLiteral("empty.txt"), "", QStringLiteral("txt"), QStringLiteral("txt"),
            QStringLiteral("ZW1wdHkudHh0")},
        {"ampersandInSuffix", QStringLiteral("notes.a&b"), "amp", QStringLiteral("a&b"),
            QStringLiteral("a%26b"), QStringLiteral("bm90ZXMuYSZi")},
        {"hashInSuffix", QStringLiteral("x.c#d"), "hash", QStringLiteral("c#d"), QStringLiteral("c%23d"),
            QStringLiteral("eC5jI2Q=")},
        {"equalsInSuffix", QStringLiteral("data.a=b"), "eq", QStringLiteral("a=b"), QStringLiteral("a%3Db"),
            QStringLiteral("ZGF0YS5hPWI=")},
    };
}

using StartUploadQueryTest = ::testing::TestWithParam<StartUploadQuery>;

TEST_P(StartUploadQueryTest, NamesDigestSizeTypeAndName)
{
    const StartUploadQuery& row = GetParam();
    QTemporaryDir dir;
    // The size in the query is taken from the QFileInfo, so the file must really exist with this
    // content.
    const QString path = writeFile(dir, row.fileName, row.content);

    const ZnApiCall call = ZnUploadRequests::startUpload(QFileInfo(path), digestOf(path));

    EXPECT_EQ(call.name, QStringLiteral("doStartUpload"));
    EXPECT_EQ(call.method, ZnNetworkRequest::Put);
    EXPECT_EQ(call.path, QStringLiteral("/api/v5/upload"));
    // Starting an upload carries no content and no headers; the bytes follow in the data block
    // calls.
    EXPECT_TRUE(call.contentType.isEmpty());
    EXPECT_FALSE(call.hasBody);
    EXPECT_TRUE(call.headers.isEmpty());
    // All four values go into one arg call, which fills the markers in a single pass. With chained
    // calls the type a%3Db would be inserted first, and the next call would take its %3 for a
    // marker and put the name there.
    EXPECT_EQ(call.query,
        QStringLiteral("md5=%1&size=%2&type=%3&name=%4")
            .arg(md5Of(row.content), QString::number(row.content.size()), row.encodedType, row.encodedName));

    // What a service parsing the URL finds: four members, none added or cut.
    const QUrl url = call.url(addressedTask());
    // An unescaped # in the suffix would end the query early: for x.c#d the type would shrink to c
    // and the name would be lost in the fragment.
    EXPECT_FALSE(url.hasFragment());
    const QUrlQuery members(url);
    // An unescaped & would show here as a fifth member, since notes.a&b would split into type=a
    // and a member b.
    ASSERT_EQ(members.queryItems().size(), 4);
    EXPECT_EQ(members.queryItemValue(QStringLiteral("md5")), md5Of(row.content));
    EXPECT_EQ(members.queryItemValue(QStringLiteral("size")), QString::number(row.content.size()));
    // Full decoding is asked for because the default form may leave escapes such as %26 in place,
    // and the row holds the plain suffix.
    EXPECT_EQ(members.queryItemValue(QStringLiteral("type"), QUrl::FullyDecoded), row.type);
    EXPECT_EQ(members.queryItemValue(QStringLiteral("name")), row.encodedName);
}

INSTANTIATE_TEST_SUITE_P(FileNames, StartUploadQueryTest, ::testing::ValuesIn(startUploadQueries()),
    zntest::RowName());

// An empty file must stay distinguishable from one that cannot be read: both have size 0, but only
// the empty one has a digest.
TEST(StartUpload, EmptyFileHasTheDigestOfZeroBytes)
{
    QTemporaryDir dir;
    const QString path = writeFile(dir, QStringLiteral("empty.txt"), QByteArray());
    // md5sum < /dev/null
    EXPECT_EQ(digestOf(path), QStringLiteral("d41d8cd98f00b204e9800998ecf8427e"));
    // The closing & is part of the check, so that a size merely beginning with 0 does not pass.
    EXPECT_TRUE(ZnUploadRequests::startUpload(QFileInfo(path), digestOf(path))
                    .query.startsWith(QStringLiteral("md5=d41d8cd98f00b204e9800998ecf8427e&size=0&")));
}

// The request is still built for a file that is gone. Type and name come from the path alone, and
// QFileInfo gives size 0 for a missing file.
TEST(StartUpload, MissingFileHasAnEmptyDigest)
{
    QTemporaryDir dir;
    const ZnApiCall call
        = ZnUploadRequests::startUpload(QFileInfo(dir.filePath(QStringLiteral("gone.docx"))),
                                        digestOf(dir.filePath(QStringLiteral("gone.docx"))));
    EXPECT_EQ(call.query, QStringLiteral("md5=&size=0&type=docx&name=Z29uZS5kb2N4"));
}

TEST(StartUpload, UnreadableFileHasAnEmptyDigest)
{
    QTemporaryDir dir;
    const QString folder = dir.filePath(QStringLiteral("folder.docx"));
    // A directory exists but cannot be read as a file, not even by root, whom cleared permission
    // bits would not stop.
    ASSERT_TRUE(QDir().mkdir(folder));
    EXPECT_EQ(digestOf(folder), QString());
    EXPECT_EQ(digestOf(dir.filePath(QStringLiteral("gone.docx"))), QString());
}

// --- Start upload: the digest of larger files ----------------------------------------------

using FileDigestTest = ::testing::TestWithParam<int>;

TEST_P(FileDigestTest, MatchesTheDigestOfTheWholeContent)
{
    QTemporaryDir dir;
    const QByteArray content = patterned(GetParam());
    const QString path = writeFile(dir, QStringLiteral("big.bin"), content);
    int slices = 0;
    EXPECT_EQ(digestOf(path, &slices), md5Of(content));
    // One slice at a time, so that a stop gets in between two of them.
    EXPECT_EQ(slices, (content.size() + ZnFileDigest::SLICE_SIZE - 1) / ZnFileDigest::SLICE_SIZE);
}

// The sizes are 1, 1048575, 1048576, 1048577 and 6291459 bytes, so the content ends just before,
// on and just after 1 MiB, and once well beyond it. The number makes up the test name, as in
// bytes1048576.
INSTANTIATE_TEST_SUITE_P(Sizes, FileDigestTest,
    ::testing::Values(1, (1 << 20) - 1, 1 << 20, (1 << 20) + 1, 6 * (1 << 20) + 3),
    [](const ::testing::TestParamInfo<int>& info) { return "bytes" + std::to_string(info.param); });

// --- Requests on an open upload ------------------------------------------------------------

struct UploadIdCall
{
    const char* name;
    // Already built when the row is made, so one test body can check calls that come from
    // different functions.
    ZnApiCall call;
    QString requestName;
    ZnNetworkRequest::Method method;
    QString contentType;
    bool hasBody;
};

ZNTEST_PRINT_ROW_AS_ITS_NAME(UploadIdCall)

const QString uploadId = QStringLiteral("Up-Id_42");

// Runs while GoogleTest collects its parameters, before any test body, so nothing here may depend
// on a fixture.
std::vector<UploadIdCall> uploadIdCalls()
{
    return {
        {"dataBlock", ZnUploadRequests::uploadDataBlock(uploadId, 3, zntest::blockInFile(QByteArray(4096, 'b'))),
            QStringLiteral("doUploadDataBlock"), ZnNetworkRequest::Post, QStringLiteral("text"), true},
        {"endUpload", ZnUploadRequests::endUpload(uploadId), QStringLiteral("doEndUpload"),
            ZnNetworkRequest::Put, QString(), false},
        {"cancelUpload", ZnUploadRequests::cancelDataBlockUpload(uploadId),
            QStringLiteral("doCancelDataBlockUpload"), ZnNetworkRequest::Delete, QString(), false},
    };
}

using UploadIdCallTest = ::testing::TestWithParam<UploadIdCall>;

// The three calls share one path and differ by method: Post sends a block, Put ends the upload and
// Delete cancels it. Only the block has a content type and a body.
TEST_P(UploadIdCallTest, NamesTheUploadInItsPath)
{
    const UploadIdCall& row = GetParam();
    EXPECT_EQ(row.call.name, row.requestName);
    EXPECT_EQ(row.call.method, row.method);
    EXPECT_EQ(row.call.path, QStringLiteral("/api/v5/upload/Up-Id_42"));
    EXPECT_TRUE(row.call.query.isEmpty());
    EXPECT_EQ(row.call.contentType, row.contentType);
    EXPECT_EQ(row.call.hasBody, row.hasBody);
    EXPECT_EQ(
        row.call.url(addressedTask()), QUrl(QStringLiteral("http://127.0.0.1:8080/api/v5/upload/Up-Id_42")));
}

INSTANTIATE_TEST_SUITE_P(Kinds, UploadIdCallTest, ::testing::ValuesIn(uploadIdCalls()),
    zntest::RowName());

struct DataBlock
{
    const char* name;
    qint32 part;
    QByteArray block;
};

ZNTEST_PRINT_ROW_AS_ITS_NAME(DataBlock)

using DataBlockTest = ::testing::TestWithParam<DataBlock>;

TEST_P(DataBlockTest, CarriesPartAndLengthAsIntegersAndTheBlockInItsFileAsBody)
{
    const DataBlock& row = GetParam();
    const std::shared_ptr<const ZnBodySource> block = zntest::blockInFile(row.block);
    ASSERT_NE(block, nullptr);
    const ZnApiCall call = ZnUploadRequests::uploadDataBlock(uploadId, row.part, block);

    // Compares pointers: the call must refer to the very source it was given, not to a copy of the
    // block. The in-memory body stays empty, so the content has one place only.
    EXPECT_EQ(call.bodySource, block);
    EXPECT_TRUE(call.body.isEmpty());
    // The whole key list is compared, in ascending order, so an additional header fails the test
    // as well.
    EXPECT_EQ(
        call.headers.keys(), (QStringList{QStringLiteral("Content-Length"), QStringLiteral("Upload-Part")}));
    const QVariant part = call.headers.value(QStringLiteral("Upload-Part"));
    const QVariant length = call.headers.value(QStringLiteral("Content-Length"));
    // The type is checked apart from the value, because toInt would also accept the number as a
    // string.
    EXPECT_EQ(part.userType(), QMetaType::Int);
    EXPECT_EQ(part.toInt(), row.part);
    EXPECT_EQ(length.userType(), QMetaType::Int);
    EXPECT_EQ(length.toInt(), row.block.size());
}

// The 17-byte row shows that the length is that of the block at hand, not of a full one. The last
// row covers part number 0 and a block whose only byte is zero.
INSTANTIATE_TEST_SUITE_P(Blocks, DataBlockTest,
    ::testing::Values(DataBlock{"partThreeOf4096", 3, patterned(4096)},
        DataBlock{"shortLastBlock", 7, patterned(17)}, DataBlock{"partZero", 0, QByteArray(1, '\0')}),
    zntest::RowName());

// --- Start upload from cloud storage -------------------------------------------------------

struct CloudBody
{
    const char* name;
    // Has to arrive as a JSON object even when empty, rather than being left out or sent as null.
    QJsonObject params;
};

ZNTEST_PRINT_ROW_AS_ITS_NAME(CloudBody)

using CloudBodyTest = ::testing::TestWithParam<CloudBody>;

TEST_P(CloudBodyTest, DescribesTheCloudDocument)
{
    ZnTransferTask task = addressedTask();
    task.spaceType = QStringLiteral("personal");
    task.cloudSize = 123456;
    task.cloudType = QStringLiteral("docx");
    task.cloudMd5 = QStringLiteral("0cc175b9c0f1b6a831c399e269772661");
    task.cloudParams = GetParam().params;

    const ZnApiCall call = ZnUploadRequests::startUploadCloud(task);

    EXPECT_EQ(call.name, QStringLiteral("doStartUploadCloud"));
    EXPECT_EQ(call.method, ZnNetworkRequest::Post);
    EXPECT_EQ(call.path, QStringLiteral("/api/v5/divedu/upload"));
    EXPECT_EQ(call.contentType, QStringLiteral("application/json"));
    ASSERT_TRUE(call.hasBody);

    QJsonParseError parseError;
    const QJsonDocument body = QJsonDocument::fromJson(call.body, &parseError);
    ASSERT_EQ(parseError.error, QJsonParseError::NoError);
    const QJsonObject expected{
        {QStringLiteral("space_type"), QStringLiteral("personal")},
        {QStringLiteral("size"), 123456},
        {QStringLiteral("type"), QStringLiteral("docx")},
        {QStringLiteral("md5"), QStringLiteral("0cc175b9c0f1b6a831c399e269772661")},
        {QStringLiteral("params"), GetParam().params},
    };
    // Compares whole objects, so a member too many fails too. Member order does not matter here
    // and is checked on the raw text below.
    EXPECT_EQ(body.object(), expected);
    EXPECT_TRUE(body.object().value(QStringLiteral("size")).isDouble());
    EXPECT_TRUE(body.object().value(QStringLiteral("params")).isObject());

    // The indented form, members in ascending key order.
    EXPECT_TRUE(call.body.contains("\n    \"md5\": "));
    // The quotes belong to the search text: without them, type would already be found inside
    // space_type. A key that is absent gives position -1, which the object comparison above
    // reports.
    const QList<QByteArray> keys{"\"md5\"", "\"params\"", "\"size\"", "\"space_type\"", "\"type\""};
    for (int i = 1; i < keys.size(); ++i)
        EXPECT_LT(call.body.indexOf(keys.at(i - 1)), call.body.indexOf(keys.at(i)));
}

INSTANTIATE_TEST_SUITE_P(Params, CloudBodyTest,
    ::testing::Values(CloudBody{"withParams",
                          {{QStringLiteral("bucket"), QStringLiteral("b1")},
                              {QStringLiteral("path"), QStringLiteral("/docs/x.docx")}}},
        CloudBody{"withoutParams", QJsonObject()}),
    zntest::RowName());

}  // namespace
