/*
 * Checks the headers and signatures that requests carry, using fixed keys and a fixed time so that
 * the results can be compared with precomputed values. The rows of signedCalls() run the upload
 * and job builders through toRequest(), while other cases call ZnRequestSigner directly to vary
 * keys, session, clock and locale. The date cases change the default locale for a moment or start
 * this program again under another system locale. The client version cases share the user's stored
 * settings and a value cached for the whole process, so their order matters.
 */
#include "engine/job/ZnDownloadRange.h"
#include "protocol/ZnJobRequests.h"
#include "protocol/ZnClientVersion.h"
#include "protocol/ZnRequestSigner.h"
#include "protocol/ZnUploadRequests.h"
#include "support/BlockInFile.h"
#include "support/QtPrinters.h"
#include "support/TableRows.h"
#include "support/TestContent.h"

#include <zntransfer/ZnTransferTask.h>

#include <gtest/gtest.h>

#include <map>

#include <QCoreApplication>
#include <QFileInfo>
#include <QLocale>
#include <QProcess>
#include <QSettings>
#include <QTemporaryDir>

#include <atomic>
#include <functional>
#include <thread>
#include <vector>

namespace {

using Headers = QMap<QString, QVariant>;
using CallBuilder = std::function<ZnApiCall(const ZnTransferTask&)>;

// Every expected Authorization below was computed outside this code base, from the
// lower-cased canonical text, with:
//   printf '%s' "$text" | openssl dgst -sha1 -hmac "$secret" | sed 's/^.*= //' |
//     tr -d '\n' | base64 -w0
// and then prefixed with "TEZ:<access key>:".

const QDateTime tuesdayAfternoon(QDate(2024, 3, 5), QTime(14, 7, 9), Qt::UTC);
// The same moment as it must appear in the Date header. The signed text holds it in lower case,
// the header keeps the capitals.
const QString tuesdayAfternoonText = QStringLiteral("Tue, 05 Mar 2024 14:07:09 GMT");

// The common starting point of the cases here. The keys go into the expected signatures, sessionId
// shows up in the cookie, and commitSuffix becomes the last segment of the commit path. Changing
// one of them breaks the expected values that depend on it.
ZnTransferTask signingTask()
{
    ZnTransferTask task;
    task.scheme = QStringLiteral("http");
    task.host = QStringLiteral("127.0.0.1");
    task.port = QStringLiteral("8080");
    task.sessionId = QStringLiteral("session");
    task.accessKey = QStringLiteral("AK");
    task.secretKey = QStringLiteral("SK");
    task.commitSuffix = QStringLiteral("Convert2PDF");
    return task;
}

// Takes its list by value and sorts that copy, so the callers' lists keep their order. Duplicates
// stay in, so a name listed twice still makes two lists differ.
QStringList sortedNames(QStringList names)
{
    names.sort();
    return names;
}

// Checks the stored type as well as the value. QVariant::toString() also converts a byte array, so
// comparing the text alone would not notice a header stored as the other type.
void expectString(const Headers& headers, const QString& name, const QString& value)
{
    // A failed ASSERT leaves only this helper. The calling test carries on with its next check.
    ASSERT_TRUE(headers.contains(name)) << name.toStdString();
    EXPECT_EQ(headers.value(name).userType(), QMetaType::QString) << name.toStdString();
    EXPECT_EQ(headers.value(name).toString(), value) << name.toStdString();
}

// Counterpart of expectString() for headers that must be stored as raw bytes, such as Cookie and
// Date. The type check is needed here too, since toByteArray() converts a string without
// complaint.
void expectBytes(const Headers& headers, const QString& name, const QByteArray& value)
{
    ASSERT_TRUE(headers.contains(name)) << name.toStdString();
    EXPECT_EQ(headers.value(name).userType(), QMetaType::QByteArray) << name.toStdString();
    EXPECT_EQ(headers.value(name).toByteArray(), value) << name.toStdString();
}

// The headers every request carries, whatever its kind.
void expectCommonHeaders(
    const Headers& headers, const QString& uri, const QString& contentType, const QString& authorization)
{
    expectString(headers, QStringLiteral("Client-Type"), QStringLiteral("tez-personal-pc"));
    // Only presence and type are checked, because the value depends on the user's settings and on
    // what this process has cached so far.
    ASSERT_TRUE(headers.contains(QStringLiteral("Client-Ver")));
    EXPECT_EQ(headers.value(QStringLiteral("Client-Ver")).userType(), QMetaType::QString);
    expectString(headers, QStringLiteral("Client-Chan"), QStringLiteral("cn_personal_default"));
    expectString(headers, QStringLiteral("Client-Lang"), QStringLiteral("zh-CN"));
    expectBytes(headers, QStringLiteral("Cookie"), QByteArrayLiteral("tez_sid=session"));
    expectBytes(headers, QStringLiteral("Date"), tuesdayAfternoonText.toLatin1());
    expectString(headers, QStringLiteral("uri"), uri);
    // An empty contentType means the header must be absent, not merely empty. The signed text
    // follows the same rule: the date is then followed directly by the client type, with no empty
    // field in between.
    if (contentType.isEmpty())
        EXPECT_FALSE(headers.contains(QStringLiteral("Content-Type")));
    else
        expectString(headers, QStringLiteral("Content-Type"), contentType);
    expectString(headers, QStringLiteral("Authorization"), authorization);
}

// Content-Type is left out because only some kinds of request have it; the test adds it for rows
// that name one.
const QStringList commonNames{
    QStringLiteral("Client-Type"),
    QStringLiteral("Client-Ver"),
    QStringLiteral("Client-Chan"),
    QStringLiteral("Client-Lang"),
    QStringLiteral("Cookie"),
    QStringLiteral("Date"),
    QStringLiteral("uri"),
    QStringLiteral("Authorization"),
};

// --- Every request kind, signed as it is built -------------------------------------------

struct SignedCall
{
    const char* name;
    // Each builder is handed the task, though only startUploadCloud and commit make use of it. The
    // call is built inside the test and not when the table is filled.
    CallBuilder build;
    ZnNetworkRequest::Method method;
    QString uri;  // also the URL's path, capitals kept
    bool urlHasQuery;
    QString contentType;
    // Names expected beyond the common ones. Content-Type does not belong here, since contentType
    // already adds it and the sorted lists would then differ by a duplicate.
    QStringList ownHeaders;
    QString authorization;
};

ZNTEST_PRINT_ROW_AS_ITS_NAME(SignedCall)

const QString blockUploadId = QStringLiteral("Ab12CD");
// Both ids mix capitals and small letters on purpose. That shows the URL and the uri header
// keeping the case while the signature is made over lower-cased text.
const QString jobId = QStringLiteral("JobXY9");

// Returns a fresh table on each call. It feeds the parameterised suite and also the test of
// builder names, so a new row needs an entry in that test's map as well.
std::vector<SignedCall> signedCalls()
{
    const QString ct = QStringLiteral("application/json");
    return {
        // put&/api/v5/upload&tue, 05 mar 2024 14:07:09 gmt&tez-personal-pc
        {"startUpload",
            [](const ZnTransferTask&) {
                // The file does not have to exist. Its details can only affect the query, which is
                // neither part of the uri header nor signed.
                return ZnUploadRequests::startUpload(QFileInfo(QStringLiteral("/nonexistent/a.docx")), QString());
            },
            ZnNetworkRequest::Put, QStringLiteral("/api/v5/upload"), true, QString(), {},
            QStringLiteral("TEZ:AK:MDE1YmY1ZDBkZDQ4OTlhNDMyMTc5YTQ4MGQ3NDg2NTQwMDA0ZGMwNg==")},
        // post&/api/v5/divedu/upload&tue, 05 mar 2024 14:07:09 gmt&application/json&tez-personal-pc
        {"startUploadCloud",
            [](const ZnTransferTask& task) { return ZnUploadRequests::startUploadCloud(task); },
            ZnNetworkRequest::Post, QStringLiteral("/api/v5/divedu/upload"), false, ct, {},
            QStringLiteral("TEZ:AK:NzEwMjYwMWQ5ODdkNzhkYzUyOWJjMzYyZDg5NjQxN2QwY2Y3ZjI1YQ==")},
        // post&/api/v5/upload/ab12cd&tue, 05 mar 2024 14:07:09 gmt&text&tez-personal-pc
        {"dataBlock",
            [](const ZnTransferTask&) {
                // The part number and the block leave no trace in the path or in the signed text;
                // they are the reason for the two extra headers.
                return ZnUploadRequests::uploadDataBlock(blockUploadId, 3, zntest::blockInFile(QByteArray(4096, 'x')));
            },
            ZnNetworkRequest::Post, QStringLiteral("/api/v5/upload/Ab12CD"), false, QStringLiteral("text"),
            {QStringLiteral("Upload-Part"), QStringLiteral("Content-Length")},
            QStringLiteral("TEZ:AK:ZDkwMDk4M2NmNGY5NDE4NGRiMjgwOTIyYzQ3M2RjMTlkMzVjY2ZkMg==")},
        // put&/api/v5/upload/ab12cd&tue, 05 mar 2024 14:07:09 gmt&tez-personal-pc
        {"endUpload", [](const ZnTransferTask&) { return ZnUploadRequests::endUpload(blockUploadId); },
            ZnNetworkRequest::Put, QStringLiteral("/api/v5/upload/Ab12CD"), false, QString(), {},
            QStringLiteral("TEZ:AK:NWRmOGM4NjdlMTU4NDMzZmFmMWJlZmJjOGUxMzI0NDZhNzgxNmEzNQ==")},
        // delete&/api/v5/upload/ab12cd&tue, 05 mar 2024 14:07:09 gmt&tez-personal-pc
        {"cancelUpload",
            [](const ZnTransferTask&) { return ZnUploadRequests::cancelDataBlockUpload(blockUploadId); },
            ZnNetworkRequest::Delete, QStringLiteral("/api/v5/upload/Ab12CD"), false, QString(), {},
            QStringLiteral("TEZ:AK:MjA4OTI2NGFkZTZkMmMyMmIyZDU3ZWVlMmVhMGIxNjFiMmJiYTEwNA==")},
        // post&/api/v5/commit/convert2pdf&tue, 05 mar 2024 14:07:09 gmt&application/json&tez-personal-pc
        {"commit", [](const ZnTransferTask& task) { return ZnJobRequests::commit(task, -1, QString()); },
            ZnNetworkRequest::Post, QStringLiteral("/api/v5/commit/Convert2PDF"), false, ct, {},
            QStringLiteral("TEZ:AK:MjMzOTdkMzhlMjJlYzA2OTJlMzgwZTc3ZDBhNzk2ZjM5NzhhODY0MA==")},
        // get&/api/v5/query/jobxy9&tue, 05 mar 2024 14:07:09 gmt&tez-personal-pc
        {"query", [](const ZnTransferTask&) { return ZnJobRequests::query(jobId); }, ZnNetworkRequest::Get,
            QStringLiteral("/api/v5/query/JobXY9"), false, QString(), {},
            QStringLiteral("TEZ:AK:MjdhOTFhNzcxYzBlZGU2MzdhMDA4YjM3ZjNkZGNmODEzZTc1NGNkNQ==")},
        // get&/api/v5/download/jobxy9/resfile&tue, 05 mar 2024 14:07:09 gmt&tez-personal-pc
        {"download",
            [](const ZnTransferTask&) {
                // The range adds a Range header, yet the signed text above holds only method,
                // path, date and client type.
                return ZnJobRequests::download(jobId, QStringLiteral("ResFILE"), ZnDownloadRange{0, 99});
            },
            ZnNetworkRequest::Get, QStringLiteral("/api/v5/download/JobXY9/ResFILE"), false, QString(),
            {QStringLiteral("Range")},
            QStringLiteral("TEZ:AK:YmFhMmFkNjM1NTQwYzI0NTdlNzNkOWYzNWEzNWQ2Mjk5NDcwODcyMg==")},
        // delete&/api/v5/cancel/jobxy9&tue, 05 mar 2024 14:07:09 gmt&tez-personal-pc
        {"cancelJob", [](const ZnTransferTask&) { return ZnJobRequests::cancelJob(jobId); },
            ZnNetworkRequest::Delete, QStringLiteral("/api/v5/cancel/JobXY9"), false, QString(), {},
            QStringLiteral("TEZ:AK:NDljMjE3OTg3ODgyMjM2ZGE4NmRjZDFkZTUxMjU5ZTRhMTFjZjI5NA==")},
    };
}

using SignedCallTest = ::testing::TestWithParam<SignedCall>;

TEST_P(SignedCallTest, CarriesTheCommonHeadersAndTheSignatureOfItsKind)
{
    const SignedCall& row = GetParam();
    const ZnTransferTask task = signingTask();
    // The task is used twice: the builder may take values from it, and toRequest() takes the
    // address, the keys and the session.
    const ZnNetworkRequest request = row.build(task).toRequest(task, tuesdayAfternoon);

    EXPECT_EQ(request.method(), row.method);
    // path() decodes escapes by default. The comparison holds because the paths in this table
    // contain none.
    EXPECT_EQ(request.url().path(), row.uri);
    EXPECT_EQ(request.url().hasQuery(), row.urlHasQuery);
    EXPECT_EQ(request.url().host(), QStringLiteral("127.0.0.1"));
    EXPECT_EQ(request.url().port(), 8080);

    const Headers& headers = request.headers();
    expectCommonHeaders(headers, row.uri, row.contentType, row.authorization);
    // The full set of names is compared, so an unexpected extra header fails the case just as a
    // missing one does.
    QStringList expectedNames = commonNames + row.ownHeaders;
    if (!row.contentType.isEmpty())
        expectedNames.append(QStringLiteral("Content-Type"));
    EXPECT_EQ(sortedNames(headers.keys()), sortedNames(expectedNames));
}

// ValuesIn copies the rows, so passing the temporary vector is fine.
INSTANTIATE_TEST_SUITE_P(RequestKinds, SignedCallTest, ::testing::ValuesIn(signedCalls()),
    zntest::RowName());

// The network client gets the builder's name with every request.
TEST(RequestConstruction, CarriesTheBuilderName)
{
    // Keyed by the row names of signedCalls(). The keys are std::string so that lookups compare
    // text, not pointers.
    const std::map<std::string, QString> builderNames{
        {"startUpload", QStringLiteral("doStartUpload")},
        {"startUploadCloud", QStringLiteral("doStartUploadCloud")},
        {"dataBlock", QStringLiteral("doUploadDataBlock")},
        {"endUpload", QStringLiteral("doEndUpload")},
        {"cancelUpload", QStringLiteral("doCancelDataBlockUpload")},
        {"commit", QStringLiteral("doCommit")},
        {"query", QStringLiteral("doQuery")},
        {"download", QStringLiteral("doDownload")},
        {"cancelJob", QStringLiteral("doCancelJob")},
    };
    const ZnTransferTask task = signingTask();
    for (const SignedCall& call : signedCalls()) {
        const ZnNetworkRequest request = call.build(task).toRequest(task, tuesdayAfternoon);
        // at() throws for a row without an entry, so a request kind added to the table cannot slip
        // past this test.
        EXPECT_EQ(request.name(), builderNames.at(call.name)) << call.name;
    }
}

// --- Keys, session and the clock ---------------------------------------------------------

struct SigningInput
{
    const char* name;
    QString accessKey;
    QString secretKey;
    QString sessionId;
    // May be given in another time zone. dateText holds the same moment in UTC, which is what must
    // be sent and signed.
    QDateTime now;
    QString dateText;
    QByteArray cookie;
    QString authorization;
};

ZNTEST_PRINT_ROW_AS_ITS_NAME(SigningInput)

std::vector<SigningInput> signingInputs()
{
    // The rows plain, emptyAccessKey and emptySession expect the same digest, because neither the
    // access key nor the session is part of the signed text. The access key only appears in front
    // of the digest, so an empty one leaves two colons in a row. HMAC accepts keys of any length,
    // which is why the empty and the 80-character secret have expected values too.
    const QString session = QStringLiteral("session");
    const QByteArray cookie = QByteArrayLiteral("tez_sid=session");
    return {
        // get&/api/v5/query/j1&tue, 05 mar 2024 14:07:09 gmt&tez-personal-pc, key SK
        {"plain", QStringLiteral("AK"), QStringLiteral("SK"), session, tuesdayAfternoon, tuesdayAfternoonText,
            cookie, QStringLiteral("TEZ:AK:OWEyNzIzNjY0Mjk3M2IxYTExOWE5Njg5ZjQ4NTE1NTg5N2M3ZDcxYg==")},
        // same text, key "" (openssl dgst -sha1 -hmac "")
        {"emptySecret", QStringLiteral("AK"), QString(), session, tuesdayAfternoon, tuesdayAfternoonText,
            cookie, QStringLiteral("TEZ:AK:MGI2MjQzYjJkYmY3MDVkYTNlNDk0M2YyMmY5ODQwZmU2MDg4ZjRlMQ==")},
        {"emptyAccessKey", QString(), QStringLiteral("SK"), session, tuesdayAfternoon, tuesdayAfternoonText,
            cookie, QStringLiteral("TEZ::OWEyNzIzNjY0Mjk3M2IxYTExOWE5Njg5ZjQ4NTE1NTg5N2M3ZDcxYg==")},
        // same text, key "MixedCaseSecret": the key is not lower-cased
        {"mixedCaseSecret", QStringLiteral("AK"), QStringLiteral("MixedCaseSecret"), session,
            tuesdayAfternoon, tuesdayAfternoonText, cookie,
            QStringLiteral("TEZ:AK:ZmVkNzM2Y2RhOTg1ODliNDA1YjcwOGU3MzI4YTU2ZDEyMTdlZTllYQ==")},
        // same text, key "Schlüssel" as UTF-8 bytes
        {"utf8Secret", QStringLiteral("AK"), QStringLiteral("Schl\u00fcssel"), session, tuesdayAfternoon,
            tuesdayAfternoonText, cookie,
            QStringLiteral("TEZ:AK:MGE0NWI4ZjJiZTM4NTBlMDZlM2Y0OWYzZDAxZjYzYjg0ODRlMjM0OQ==")},
        // same text, a key of 80 times "k": longer than the hash's block
        {"longSecret", QStringLiteral("AK"), QString(80, QLatin1Char('k')), session, tuesdayAfternoon,
            tuesdayAfternoonText, cookie,
            QStringLiteral("TEZ:AK:YzcxMzljNWEzNjIyYjRlYTg2ODlmMWNkMzU4Mzc2ZWNiZjU4OTE2NA==")},
        {"emptySession", QStringLiteral("AK"), QStringLiteral("SK"), QString(), tuesdayAfternoon,
            tuesdayAfternoonText, QByteArrayLiteral("tez_sid="),
            QStringLiteral("TEZ:AK:OWEyNzIzNjY0Mjk3M2IxYTExOWE5Njg5ZjQ4NTE1NTg5N2M3ZDcxYg==")},
        // get&/api/v5/query/j1&sun, 31 dec 2023 23:59:59 gmt&tez-personal-pc
        {"lastSecondOfYear", QStringLiteral("AK"), QStringLiteral("SK"), session,
            QDateTime(QDate(2023, 12, 31), QTime(23, 59, 59), Qt::UTC),
            QStringLiteral("Sun, 31 Dec 2023 23:59:59 GMT"), cookie,
            QStringLiteral("TEZ:AK:ZmQ1MDVlMmI0MGFiMGRiYzgwM2JmZWQyODI5NTEyZmVkNzczNWJiMw==")},
        // 01:30 at UTC+2 is the evening before in UTC:
        // get&/api/v5/query/j1&tue, 31 dec 2024 23:30:00 gmt&tez-personal-pc
        {"clockAheadOfUtc", QStringLiteral("AK"), QStringLiteral("SK"), session,
            QDateTime(QDate(2025, 1, 1), QTime(1, 30, 0), Qt::OffsetFromUTC, 2 * 3600),
            QStringLiteral("Tue, 31 Dec 2024 23:30:00 GMT"), cookie,
            QStringLiteral("TEZ:AK:OWE2NmI5Zjc4ZGE0MjYwZDM3NGJlNjg5ZjU4ZTU1ZjQ0NTc3ZTkzZQ==")},
    };
}

using SigningInputTest = ::testing::TestWithParam<SigningInput>;

TEST_P(SigningInputTest, SignsWithTheTaskKeysAtTheGivenTime)
{
    const SigningInput& row = GetParam();
    // Starts from the common task and replaces only what a row varies, so a differing signature
    // can be traced to the keys or the time.
    ZnTransferTask task = signingTask();
    task.accessKey = row.accessKey;
    task.secretKey = row.secretKey;
    task.sessionId = row.sessionId;

    // Calls the signer directly, without a builder or a URL. Method and path are passed in just as
    // they enter the signed text, before lower-casing, and the empty third argument means no
    // content type.
    const Headers headers = ZnRequestSigner(task).buildCommonHeaders(
        QStringLiteral("get"), QStringLiteral("/api/v5/query/J1"), QString(), row.now);

    expectBytes(headers, QStringLiteral("Date"), row.dateText.toLatin1());
    expectBytes(headers, QStringLiteral("Cookie"), row.cookie);
    expectString(headers, QStringLiteral("uri"), QStringLiteral("/api/v5/query/J1"));
    expectString(headers, QStringLiteral("Authorization"), row.authorization);
    EXPECT_FALSE(headers.contains(QStringLiteral("Content-Type")));
}

INSTANTIATE_TEST_SUITE_P(KeysAndDates, SigningInputTest, ::testing::ValuesIn(signingInputs()),
    zntest::RowName());

// --- What is not signed ------------------------------------------------------------------

TEST(RequestSignature, BodyIsNotSigned)
{
    // The two tasks differ only in the target format, which goes into the body of a commit and not
    // into its path.
    ZnTransferTask toPdf = signingTask();
    toPdf.toFormat = QStringLiteral("pdf");
    ZnTransferTask toDocx = signingTask();
    toDocx.toFormat = QStringLiteral("docx");

    const ZnNetworkRequest first
        = ZnJobRequests::commit(toPdf, -1, QString()).toRequest(toPdf, tuesdayAfternoon);
    const ZnNetworkRequest second
        = ZnJobRequests::commit(toDocx, -1, QString()).toRequest(toDocx, tuesdayAfternoon);

    // Without these two checks the comparison below would prove nothing: requests with equal or no
    // bodies would have equal signatures anyway.
    ASSERT_TRUE(first.hasBody());
    ASSERT_NE(first.body(), second.body());
    EXPECT_EQ(first.headers().value(QStringLiteral("Authorization")),
        second.headers().value(QStringLiteral("Authorization")));
}

TEST(RequestSignature, StartUploadQueryStaysOutOfUriAndSignature)
{
    // The directory and the file in it are removed when the test ends.
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("Report.DOCX"));
    // The request is built from the file on disk, so the test stops here if it could not be
    // written.
    ASSERT_TRUE(zntest::writeFile(path, "content"));
    const ZnTransferTask task = signingTask();

    const ZnNetworkRequest request
        = ZnUploadRequests::startUpload(QFileInfo(path), zntest::md5Of("content"))
              .toRequest(task, tuesdayAfternoon);

    // Confirms that there is a query at all before checking that it stays out of the header and
    // the signature.
    EXPECT_TRUE(request.url().query().startsWith(QStringLiteral("md5=")));
    expectString(request.headers(), QStringLiteral("uri"), QStringLiteral("/api/v5/upload"));
    // The same value as in the startUpload row of signedCalls(), although that row has a different
    // file and no checksum. File name, size and checksum therefore do not influence the signature.
    expectString(request.headers(), QStringLiteral("Authorization"),
        QStringLiteral("TEZ:AK:MDE1YmY1ZDBkZDQ4OTlhNDMyMTc5YTQ4MGQ3NDg2NTQwMDA0ZGMwNg=="));
}

// --- The date is English whatever the locale ---------------------------------------------

const char* const germanChildVariable = "ZN_DATE_TEST_GERMAN_CHILD";

// Despite its name it uses the fixed time. What belongs to the moment of the call is the locale in
// force, which must not show in the result.
QString dateHeaderNow()
{
    return QString::fromLatin1(ZnRequestSigner(signingTask())
                                   .buildCommonHeaders(QStringLiteral("get"),
                                       QStringLiteral("/api/v5/query/J1"), QString(), tuesdayAfternoon)
                                   .value(QStringLiteral("Date"))
                                   .toByteArray());
}

TEST(RequestDate, EnglishUnderGermanDefaultLocale)
{
    // A default-constructed QLocale is a copy of the current default, kept so that it can be put
    // back.
    const QLocale previous;
    QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
    // Proves the default took effect: German names the Tuesday differently.
    const QString germanDay = QLocale().toString(tuesdayAfternoon, QStringLiteral("ddd"));
    // Has to run while German is still the default. The result is kept and checked only after the
    // default has been restored.
    const QString date = dateHeaderNow();
    // Restored before the checks, because a failed ASSERT returns at once and would leave the
    // later tests with a German default.
    QLocale::setDefault(previous);

    // If the German name were also "Tue", the comparison below could not tell the two locales
    // apart.
    ASSERT_NE(germanDay, QStringLiteral("Tue"));
    EXPECT_EQ(date, tuesdayAfternoonText);
}

// Runs only in a child process started with a German system locale.
TEST(RequestDate, DISABLED_EnglishUnderGermanSystemLocaleChild)
{
    // Fails with a clear cause when someone runs the disabled tests by hand without the parent's
    // setup.
    ASSERT_TRUE(qEnvironmentVariableIsSet(germanChildVariable));
    // If the locale settings had not taken effect, an English date would be no evidence.
    ASSERT_EQ(QLocale::system().language(), QLocale::German);
    EXPECT_EQ(dateHeaderNow(), tuesdayAfternoonText);
}

// The system locale comes from the environment a process starts with. The test therefore starts
// this same program again with German settings and lets it run just the disabled case above.
TEST(RequestDate, EnglishUnderGermanSystemLocale)
{
    QProcess child;
    // Based on the current environment, so the child still has the search paths and other settings
    // it needs to start.
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("LANG"), QStringLiteral("de_DE.UTF-8"));
    // LC_ALL takes precedence over LANG and the other LC_ variables, so a value inherited from the
    // parent cannot win.
    environment.insert(QStringLiteral("LC_ALL"), QStringLiteral("de_DE.UTF-8"));
    environment.insert(QString::fromLatin1(germanChildVariable), QStringLiteral("1"));
    child.setProcessEnvironment(environment);
    // Puts error output into the same stream, so the failure messages below show whatever the
    // child printed.
    child.setProcessChannelMode(QProcess::MergedChannels);
    // Both arguments are needed: the filter picks the one case, and without the first option
    // googletest would skip it as disabled.
    child.start(QCoreApplication::applicationFilePath(),
        {QStringLiteral("--gtest_also_run_disabled_tests"),
            QStringLiteral("--gtest_filter=RequestDate.DISABLED_EnglishUnderGermanSystemLocaleChild")});
    // Waits at most 30 seconds. The result is also false if the child could not be started.
    ASSERT_TRUE(child.waitForFinished(30000));
    const QByteArray output = child.readAll();
    EXPECT_EQ(child.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(child.exitCode(), 0) << output.toStdString();
    // An exit code of 0 is not enough, since googletest also reports success when the filter
    // matches nothing. This line shows that one test really ran and passed.
    EXPECT_TRUE(output.contains("[  PASSED  ] 1 test")) << output.toStdString();
}

// --- Client version ----------------------------------------------------------------------

const QString versionKey = QStringLiteral("6.0/Common/Version");
const QString hostVersion = QStringLiteral("6.0.1.2345");

// Stores the version in the user's settings, or removes the entry when given an invalid QVariant.
// The stored value outlives the process, so a case cannot count on finding the entry absent.
void writeHostVersion(const QVariant& version)
{
    QSettings settings(
        QSettings::NativeFormat, QSettings::UserScope, QStringLiteral("Pellmark"), QStringLiteral("Vozazo"));
    if (version.isValid())
        settings.setValue(versionKey, version);
    else
        settings.remove(versionKey);
    // Writes the change out now and not at some later point, and brings status() up to date for
    // the check that follows.
    settings.sync();
    ASSERT_EQ(settings.status(), QSettings::NoError);
}

// Reads the version the way a request gets it, with a new signer on each call. Whatever persists
// between two calls is therefore held outside the signer object. No time is passed, as it has no
// bearing on this header.
QString clientVersionHeader()
{
    return ZnRequestSigner(signingTask())
        .buildCommonHeaders(QStringLiteral("get"), QStringLiteral("/api/v5/query/J1"), QString())
        .value(QStringLiteral("Client-Ver"))
        .toString();
}

// The version is cached for the life of the process: this case needs a fresh process, as
// ctest gives it, and must come before any other case of this file that writes a version.
TEST(ClientVersion, EmptyUntilTheHostWritesItThenKept)
{
    // Clears what an earlier run may have left in the settings.
    writeHostVersion(QVariant());
    EXPECT_EQ(clientVersionHeader(), QString());
    // Asked twice before a version exists: the empty answer must not be cached, or the version
    // written next would not be picked up.
    EXPECT_EQ(clientVersionHeader(), QString());

    writeHostVersion(hostVersion);
    EXPECT_EQ(clientVersionHeader(), hostVersion);

    writeHostVersion(QStringLiteral("7.0.0.1"));
    // The first version found is kept, so the newer one in the settings is not seen by this
    // process.
    EXPECT_EQ(clientVersionHeader(), hostVersion);
}

// Works with an empty cache and also after the case above, because both leave the same version
// cached. Only in a fresh process do the threads compete for the first read.
TEST(ClientVersion, SameValueForConcurrentRequestBuilders)
{
    writeHostVersion(hostVersion);
    constexpr int threadCount = 8;
    constexpr int requestsPerThread = 200;
    // Serves as a starting gate: each thread counts itself in and then waits until all eight have
    // arrived, so that their first requests overlap as far as possible.
    std::atomic<int> ready{0};
    std::atomic<int> mismatches{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < threadCount; ++t) {
        // The threads use the counters by reference. That holds because they are joined before the
        // counters go out of scope.
        threads.emplace_back([&] {
            ++ready;
            while (ready < threadCount)
                std::this_thread::yield();
            for (int i = 0; i < requestsPerThread; ++i) {
                // Mismatches are counted, not reported one by one, so 8 threads with 200 requests
                // each end in a single check instead of up to 1600 messages.
                if (clientVersionHeader() != hostVersion)
                    ++mismatches;
            }
        });
    }
    // Joining comes before the check so that the count is final. Destroying a thread that is still
    // joinable would end the program.
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(mismatches, 0);
}

}  // namespace
