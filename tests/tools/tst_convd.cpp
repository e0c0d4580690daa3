// zn-convd as its clients meet it: the real program on a loopback port, spoken to over HTTP
// with requests signed the way the protocol prescribes.

#include <QCryptographicHash>
#include <QDateTime>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocale>
#include <QMessageAuthenticationCode>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <functional>
#include <memory>

namespace {

const QString accessKey = QStringLiteral("test-access");
const QString secretKey = QStringLiteral("test-secret-0123456789");
const QString clientType = QStringLiteral("tez-personal-pc");
constexpr int processTimeoutMs = 10000;
constexpr int jobTimeoutMs = 20000;

QString programPath(const QString& name)
{
#if defined(Q_OS_WIN)
    return QFileInfo(QStringLiteral(ZN_MODULE_PATH)).absoluteDir().filePath(name + QStringLiteral(".exe"));
#else
    return QFileInfo(QStringLiteral(ZN_MODULE_PATH)).absoluteDir().filePath(name);
#endif
}

QString httpDate(const QDateTime& when)
{
    return QLocale(QLocale::English).toString(when.toUTC(), QStringLiteral("ddd, dd MMM yyyy hh:mm:ss"))
           + QStringLiteral(" GMT");
}

// The client side of the signature, written from the protocol, not taken from the service.
QString signature(const QString& secret, const QString& canonical)
{
    return QString::fromLatin1(
        QMessageAuthenticationCode::hash(canonical.toUtf8(), secret.toUtf8(), QCryptographicHash::Sha1)
            .toHex()
            .toBase64());
}

QString canonicalText(const QString& method, const QString& path, const QString& date, const QString& contentType)
{
    QStringList parts{method.toLower(), path, date};
    if (!contentType.isEmpty())
        parts.append(contentType);
    parts.append(clientType);
    return parts.join(QLatin1Char('&')).toLower();
}

QByteArray md5Hex(const QByteArray& data)
{
    return QCryptographicHash::hash(data, QCryptographicHash::Md5).toHex();
}

QString urlSafeName(const QString& name)
{
    return QString::fromLatin1(name.toUtf8().toBase64(QByteArray::Base64UrlEncoding));
}

struct Reply
{
    int status = 0;
    QByteArray body;
    httplib::Headers headers;

    QJsonObject json() const { return QJsonDocument::fromJson(body).object(); }
    QString header(const char* name) const
    {
        const auto found = headers.find(name);
        return found == headers.end() ? QString() : QString::fromStdString(found->second);
    }
};

// One call of the API: what to send and how to sign it. Tests spoil single parts of it.
struct Call
{
    std::string method;
    std::string path;
    std::string query;
    QByteArray body;
    std::string contentType;
    std::string signedMethod;  // empty: the method sent
    httplib::Headers extraHeaders;
    QString signingSecret = secretKey;
    QString signingAccessKey = accessKey;
    QDateTime date = QDateTime::currentDateTimeUtc();
    std::function<void(httplib::Headers&)> spoil = [](httplib::Headers&) {};
};

// A zn-convd process for one test, stopped with SIGTERM at the end.
class ConvdProcess
{
public:
    bool start(const QStringList& extraArguments, const QProcessEnvironment& extraEnvironment, QString* error)
    {
        const QString program = programPath(QStringLiteral("zn-convd"));
        if (!QFileInfo(program).isExecutable()) {
            *error = QStringLiteral("%1 is missing; build every target first").arg(program);
            return false;
        }
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("ZNCONVD_SECRET_KEY"), secretKey);
        environment.insert(extraEnvironment);
        m_process.setProcessEnvironment(environment);
        m_process.start(program, QStringList{QStringLiteral("--listen"), QStringLiteral("127.0.0.1:0"),
                                             QStringLiteral("--access-key"), accessKey}
                                     + extraArguments);
        const QDeadlineTimer deadline(processTimeoutMs);
        static const QRegularExpression listening(QStringLiteral("listening on http://127\\.0\\.0\\.1:(\\d+)"));
        while (!deadline.hasExpired() && m_process.state() != QProcess::NotRunning) {
            m_process.waitForReadyRead(50);
            m_output += m_process.readAllStandardOutput();
            const QRegularExpressionMatch match = listening.match(QString::fromUtf8(m_output));
            if (match.hasMatch()) {
                m_port = match.captured(1).toInt();
                return true;
            }
        }
        *error = QStringLiteral("zn-convd did not start: %1").arg(QString::fromUtf8(m_process.readAllStandardError()));
        return false;
    }

    // Everything the program printed, once it has ended.
    QByteArray stopAndCollectOutput()
    {
        m_process.terminate();
        m_process.waitForFinished(processTimeoutMs);
        return m_output + m_process.readAllStandardOutput() + m_process.readAllStandardError();
    }

    // A clean stop ends with status 0; a crash, a hang or a sanitizer report does not.
    bool stoppedCleanly() const
    {
        return m_process.state() == QProcess::NotRunning && m_process.exitStatus() == QProcess::NormalExit
               && m_process.exitCode() == 0;
    }

    int port() const { return m_port; }

    ~ConvdProcess()
    {
        if (m_process.state() != QProcess::NotRunning)
            stopAndCollectOutput();
    }

private:
    QProcess m_process;
    QByteArray m_output;
    int m_port = 0;
};

class ConvdTest : public ::testing::Test
{
protected:
    void SetUp() override { startService({}); }

    void TearDown() override
    {
        m_client.reset();
        const QByteArray output = m_service->stopAndCollectOutput();
        EXPECT_TRUE(m_service->stoppedCleanly()) << output.toStdString();
    }

    void startService(const QStringList& arguments, const QProcessEnvironment& environment = {})
    {
        if (m_service) {
            m_client.reset();
            const QByteArray output = m_service->stopAndCollectOutput();
            EXPECT_TRUE(m_service->stoppedCleanly()) << output.toStdString();
        }
        m_service = std::make_unique<ConvdProcess>();
        QString error;
        ASSERT_TRUE(m_service->start(arguments, environment, &error)) << error.toStdString();
        m_client = std::make_unique<httplib::Client>("127.0.0.1", m_service->port());
        m_client->set_read_timeout(30, 0);
    }

    Reply send(Call call)
    {
        const QString date = httpDate(call.date);
        const QString path = QString::fromStdString(call.path);
        httplib::Headers headers{
            {"Client-Type", clientType.toStdString()},
            {"Client-Ver", "6.0.1"},
            {"Client-Chan", "cn_personal_default"},
            {"Client-Lang", "zh-CN"},
            {"Cookie", "tez_sid=session-1"},
            {"Date", date.toStdString()},
            {"uri", call.path},
        };
        if (!call.contentType.empty())
            headers.emplace("Content-Type", call.contentType);
        const QString authorization =
            QStringLiteral("TEZ:%1:%2")
                .arg(call.signingAccessKey,
                     signature(call.signingSecret,
                               canonicalText(QString::fromStdString(call.signedMethod.empty() ? call.method : call.signedMethod), path, date,
                                                                 QString::fromStdString(call.contentType))));
        headers.emplace("Authorization", authorization.toStdString());
        headers.insert(call.extraHeaders.begin(), call.extraHeaders.end());
        call.spoil(headers);

        httplib::Request request;
        request.method = call.method;
        request.path = call.query.empty() ? call.path : call.path + '?' + call.query;
        request.headers = headers;
        request.body = call.body.toStdString();
        const httplib::Result result = m_client->send(request);
        Reply reply;
        if (!result)
            return reply;
        reply.status = result->status;
        reply.body = QByteArray::fromStdString(result->body);
        reply.headers = result->headers;
        return reply;
    }

    static Call startUploadCall(const QByteArray& document, const QString& type, const QString& name = {})
    {
        Call call;
        call.method = "PUT";
        call.path = "/api/v5/upload";
        call.query = QStringLiteral("md5=%1&size=%2&type=%3&name=%4")
                         .arg(QString::fromLatin1(md5Hex(document)))
                         .arg(document.size())
                         .arg(type, urlSafeName(name.isEmpty() ? QStringLiteral("document.") + type : name))
                         .toStdString();
        return call;
    }

    static Call blockCall(const QString& uploadId, int part, const QByteArray& block)
    {
        Call call;
        call.method = "POST";
        call.path = "/api/v5/upload/" + uploadId.toStdString();
        call.body = block;
        call.contentType = "text";
        call.extraHeaders = {{"Upload-Part", std::to_string(part)}};
        return call;
    }

    static Call endCall(const QString& uploadId)
    {
        Call call;
        call.method = "PUT";
        call.path = "/api/v5/upload/" + uploadId.toStdString();
        return call;
    }

    static Call commitCall(const QString& fileId, const QString& format)
    {
        const QJsonObject body{
            {QStringLiteral("commit_type"), QStringLiteral("dc")},
            {QStringLiteral("input"),
             QJsonObject{{QStringLiteral("eg_type"), QString()},
                         {QStringLiteral("files_info"), QJsonArray{QJsonObject{{QStringLiteral("fileid"), fileId}}}}}},
            {QStringLiteral("output"),
             QJsonObject{{QStringLiteral("to_format"), format},
                         {QStringLiteral("storage_info"), QJsonObject{{QStringLiteral("storage_type"), QStringLiteral("ic")},
                                                                      {QStringLiteral("params"), QJsonObject()}}}}},
        };
        Call call;
        call.method = "POST";
        call.path = "/api/v5/commit/test";
        call.body = QJsonDocument(body).toJson();
        call.contentType = "application/json";
        return call;
    }

    static Call getCall(const std::string& path, const std::string& range = {})
    {
        Call call;
        call.method = "GET";
        call.path = path;
        if (!range.empty())
            call.extraHeaders = {{"Range", range}};
        return call;
    }

    // Uploads a document block by block, as the service asks, and returns its file id.
    QString upload(const QByteArray& document, const QString& type)
    {
        const QJsonObject start = send(startUploadCall(document, type)).json();
        if (start.contains(QStringLiteral("fileid")))
            return start.value(QStringLiteral("fileid")).toString();
        const QString uploadId = start.value(QStringLiteral("uploadid")).toString();
        qint64 offset = 0;
        int part = start.value(QStringLiteral("nextpart")).toInt();
        int size = start.value(QStringLiteral("nextsize")).toInt();
        while (size > 0) {
            const QJsonObject reply = send(blockCall(uploadId, part, document.mid(offset, size))).json();
            offset = reply.value(QStringLiteral("currentsize")).toInt();
            part = reply.value(QStringLiteral("nextpart")).toInt();
            size = reply.value(QStringLiteral("nextsize")).toInt();
        }
        return send(endCall(uploadId)).json().value(QStringLiteral("fileid")).toString();
    }

    // The finished job's query reply.
    QJsonObject waitForJob(const QString& jobId)
    {
        const QDeadlineTimer deadline(jobTimeoutMs);
        QJsonObject reply;
        while (!deadline.hasExpired()) {
            reply = send(getCall("/api/v5/query/" + jobId.toStdString())).json();
            if (reply.value(QStringLiteral("progress")).toInt() >= 100)
                return reply;
            QThread::msleep(20);
        }
        ADD_FAILURE() << "job " << jobId.toStdString() << " did not finish";
        return reply;
    }

    struct Conversion
    {
        QString jobId;
        QJsonObject result;
        QByteArray output;  // the whole result, when the job succeeded
    };

    Conversion convert(const QByteArray& document, const QString& type, const QString& format)
    {
        Conversion conversion;
        const QString fileId = upload(document, type);
        conversion.jobId = send(commitCall(fileId, format)).json().value(QStringLiteral("jobid")).toString();
        conversion.result = waitForJob(conversion.jobId).value(QStringLiteral("result")).toObject();
        const QJsonObject file = conversion.result.value(QStringLiteral("result_files")).toArray().at(0).toObject();
        if (conversion.result.value(QStringLiteral("result_code")).toInt(-1) == 0) {
            conversion.output = send(getCall("/api/v5/download/" + conversion.jobId.toStdString() + '/'
                                             + file.value(QStringLiteral("fileid")).toString().toStdString()))
                                    .body;
            EXPECT_EQ(conversion.output.size(), file.value(QStringLiteral("size")).toInt());
        }
        return conversion;
    }

    std::unique_ptr<ConvdProcess> m_service;
    std::unique_ptr<httplib::Client> m_client;
};

// --- the signature --------------------------------------------------------------------------

struct ReferenceDigestRow
{
    const char* name;
    const char* canonical;
    const char* expected;  // computed with: printf %s TEXT | openssl dgst -sha1 -hmac s3cret, hex in Base64
};

class ReferenceDigest : public ::testing::TestWithParam<ReferenceDigestRow>
{
};

TEST_P(ReferenceDigest, TestSignerAgreesWithOpenSsl)
{
    EXPECT_EQ(signature(QStringLiteral("s3cret"), QString::fromLatin1(GetParam().canonical)),
              QString::fromLatin1(GetParam().expected));
}

INSTANTIATE_TEST_SUITE_P(
    Digests, ReferenceDigest,
    ::testing::Values(
        ReferenceDigestRow{"startUpload", "put&/api/v5/upload&mon, 01 jan 2024 00:00:00 gmt&tez-personal-pc",
                           "MThiZjQ3MTM2ZDE5YTY5MWI5YzA2YzU5MmRiYWJhMGY1YmZmZmQ3Mg=="},
        ReferenceDigestRow{"commit",
                           "post&/api/v5/commit/abc&tue, 02 jan 2024 10:20:30 gmt&application/json&tez-personal-pc",
                           "NWQwMzIwMDJkYzYwNGE1ZDk4YjI2ODQ2YWY2ZDVjYmFlMTkyMjRlZQ=="}),
    [](const auto& info) { return std::string(info.param.name); });

struct SignatureRow
{
    const char* name;
    int status;
    std::function<void(Call&)> change;
};

class SignatureCheck : public ConvdTest, public ::testing::WithParamInterface<SignatureRow>
{
};

TEST_P(SignatureCheck, StartUploadIsAnsweredOnlyWhenSignedAndComplete)
{
    Call call = startUploadCall("signed document", QStringLiteral("txt"));
    GetParam().change(call);
    const Reply reply = send(call);
    ASSERT_EQ(reply.status, GetParam().status) << reply.body.toStdString();
    if (reply.status == 401) {
        EXPECT_FALSE(reply.json().value(QStringLiteral("msg")).toString().isEmpty());
        EXPECT_FALSE(reply.body.contains(secretKey.toUtf8()));
    } else {
        EXPECT_FALSE(reply.json().value(QStringLiteral("uploadid")).toString().isEmpty());
    }
}

void removeHeader(Call& call, const char* name)
{
    call.spoil = [name](httplib::Headers& headers) { headers.erase(name); };
}

void replaceHeader(Call& call, const char* name, const char* value)
{
    call.spoil = [name, value](httplib::Headers& headers) {
        headers.erase(name);
        headers.emplace(name, value);
    };
}

INSTANTIATE_TEST_SUITE_P(
    Requests, SignatureCheck,
    ::testing::Values(
        SignatureRow{"correctlySigned", 200, [](Call&) {}},
        SignatureRow{"withoutClientVersion", 200, [](Call& c) { removeHeader(c, "Client-Ver"); }},
        SignatureRow{"wrongSecret", 401, [](Call& c) { c.signingSecret = QStringLiteral("guessed"); }},
        SignatureRow{"unknownAccessKey", 401, [](Call& c) { c.signingAccessKey = QStringLiteral("stranger"); }},
        SignatureRow{"withoutClientType", 401, [](Call& c) { removeHeader(c, "Client-Type"); }},
        SignatureRow{"withoutClientChannel", 401, [](Call& c) { removeHeader(c, "Client-Chan"); }},
        SignatureRow{"withoutClientLanguage", 401, [](Call& c) { removeHeader(c, "Client-Lang"); }},
        SignatureRow{"withoutCookie", 401, [](Call& c) { removeHeader(c, "Cookie"); }},
        SignatureRow{"cookieWithoutSession", 401, [](Call& c) { replaceHeader(c, "Cookie", "other=1"); }},
        SignatureRow{"withoutDate", 401, [](Call& c) { removeHeader(c, "Date"); }},
        SignatureRow{"withoutUri", 401, [](Call& c) { removeHeader(c, "uri"); }},
        SignatureRow{"uriOfAnotherPath", 401, [](Call& c) { replaceHeader(c, "uri", "/api/v5/query/x"); }},
        SignatureRow{"withoutAuthorization", 401, [](Call& c) { removeHeader(c, "Authorization"); }},
        SignatureRow{"authorizationOfAnotherScheme", 401,
                     [](Call& c) { replaceHeader(c, "Authorization", "Basic dGVzdDp0ZXN0"); }},
        SignatureRow{"dateNotInEnglishForm", 401,
                     [](Call& c) { replaceHeader(c, "Date", "2024-01-01T00:00:00Z"); }},
        SignatureRow{"signedAnHourAgo", 401, [](Call& c) { c.date = c.date.addSecs(-3600); }},
        SignatureRow{"signedForAnotherMethod", 401, [](Call& c) { c.signedMethod = "GET"; }}),
    [](const auto& info) { return std::string(info.param.name); });

// --- uploads --------------------------------------------------------------------------------

TEST_F(ConvdTest, UploadFollowsTheBlocksTheServiceAsksFor)
{
    startService({QStringLiteral("--block-size"), QStringLiteral("4")});
    const QByteArray document = "0123456789";
    const QJsonObject start = send(startUploadCall(document, QStringLiteral("txt"))).json();
    EXPECT_EQ(start.value(QStringLiteral("nextpart")).toInt(), 1);
    EXPECT_EQ(start.value(QStringLiteral("nextsize")).toInt(), 4);
    const QString uploadId = start.value(QStringLiteral("uploadid")).toString();

    struct Expected
    {
        int currentSize, nextSize, nextPart;
    };
    const Expected steps[] = {{4, 4, 2}, {8, 2, 3}, {10, 0, 4}};
    for (int part = 1; part <= 3; ++part) {
        const Reply reply = send(blockCall(uploadId, part, document.mid((part - 1) * 4, 4)));
        ASSERT_EQ(reply.status, 200) << reply.body.toStdString();
        const QJsonObject body = reply.json();
        EXPECT_EQ(body.value(QStringLiteral("currentsize")).toInt(), steps[part - 1].currentSize);
        EXPECT_EQ(body.value(QStringLiteral("nextsize")).toInt(), steps[part - 1].nextSize);
        EXPECT_EQ(body.value(QStringLiteral("nextpart")).toInt(), steps[part - 1].nextPart);
        EXPECT_EQ(body.value(QStringLiteral("nextsleep")).toInt(-1), 0);
    }
    const Reply end = send(endCall(uploadId));
    ASSERT_EQ(end.status, 200) << end.body.toStdString();
    EXPECT_FALSE(end.json().value(QStringLiteral("fileid")).toString().isEmpty());
}

TEST_F(ConvdTest, KnownContentIsRecognisedByItsDigestSizeAndType)
{
    const QByteArray document = "the same document twice";
    const QString fileId = upload(document, QStringLiteral("txt"));
    ASSERT_FALSE(fileId.isEmpty());

    const QJsonObject again = send(startUploadCall(document, QStringLiteral("txt"))).json();
    EXPECT_EQ(again.value(QStringLiteral("fileid")).toString(), fileId);
    EXPECT_FALSE(again.contains(QStringLiteral("uploadid")));
    // The same bytes as another type convert differently, so they are another document.
    const QJsonObject asMarkdown = send(startUploadCall(document, QStringLiteral("md"))).json();
    EXPECT_FALSE(asMarkdown.contains(QStringLiteral("fileid")));
    EXPECT_TRUE(asMarkdown.contains(QStringLiteral("uploadid")));
}

struct StartRow
{
    const char* name;
    const char* query;
};

class StartUploadCheck : public ConvdTest, public ::testing::WithParamInterface<StartRow>
{
};

TEST_P(StartUploadCheck, AnnouncementThatCannotBeRightIsRefused)
{
    Call call = startUploadCall("x", QStringLiteral("txt"));
    call.query = GetParam().query;
    const Reply reply = send(call);
    EXPECT_EQ(reply.status, 400) << reply.body.toStdString();
    EXPECT_FALSE(reply.json().value(QStringLiteral("msg")).toString().isEmpty());
}

INSTANTIATE_TEST_SUITE_P(
    Queries, StartUploadCheck,
    ::testing::Values(StartRow{"md5NotHex", "md5=zz&size=1&type=txt&name=eC50eHQ="},
                      StartRow{"md5Missing", "size=1&type=txt&name=eC50eHQ="},
                      StartRow{"sizeNotANumber", "md5=9dd4e461268c8034f5c8564e155c67a6&size=ten&type=txt&name=eC50eHQ="},
                      StartRow{"sizeOf2GiB", "md5=9dd4e461268c8034f5c8564e155c67a6&size=2147483648&type=txt&name=eC50eHQ="},
                      StartRow{"typeWithSlash", "md5=9dd4e461268c8034f5c8564e155c67a6&size=1&type=a/b&name=eC50eHQ="},
                      StartRow{"nameNotBase64", "md5=9dd4e461268c8034f5c8564e155c67a6&size=1&type=txt&name=%25%25"}),
    [](const auto& info) { return std::string(info.param.name); });

struct BlockRow
{
    const char* name;
    std::function<void(Call&)> change;
};

class BlockCheck : public ConvdTest, public ::testing::WithParamInterface<BlockRow>
{
};

// A refused block leaves the upload as it was: the right block is still taken afterwards.
TEST_P(BlockCheck, BlockOtherThanTheOneAskedForIsRefused)
{
    startService({QStringLiteral("--block-size"), QStringLiteral("4")});
    const QByteArray document = "0123456789";
    const QString uploadId = send(startUploadCall(document, QStringLiteral("txt"))).json()
                                 .value(QStringLiteral("uploadid")).toString();
    Call wrong = blockCall(uploadId, 1, document.left(4));
    GetParam().change(wrong);
    const Reply refused = send(wrong);
    EXPECT_EQ(refused.status, 400) << refused.body.toStdString();
    EXPECT_FALSE(refused.json().value(QStringLiteral("msg")).toString().isEmpty());

    const Reply right = send(blockCall(uploadId, 1, document.left(4)));
    ASSERT_EQ(right.status, 200) << right.body.toStdString();
    EXPECT_EQ(right.json().value(QStringLiteral("currentsize")).toInt(), 4);
}

INSTANTIATE_TEST_SUITE_P(
    Blocks, BlockCheck,
    ::testing::Values(
        BlockRow{"laterPart", [](Call& c) { c.extraHeaders = {{"Upload-Part", "2"}}; }},
        BlockRow{"withoutPart", [](Call& c) { c.extraHeaders.clear(); }},
        BlockRow{"shorterThanAsked", [](Call& c) { c.body = "012"; }},
        BlockRow{"longerThanAsked", [](Call& c) { c.body = "01234"; }},
        BlockRow{"notSentAsText", [](Call& c) { c.contentType = "application/octet-stream"; }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ConvdTest, BlockBeyondTheAnnouncedSizeIsRefused)
{
    const QByteArray document = "abc";
    const QString uploadId = send(startUploadCall(document, QStringLiteral("txt"))).json()
                                 .value(QStringLiteral("uploadid")).toString();
    ASSERT_EQ(send(blockCall(uploadId, 1, document)).status, 200);
    EXPECT_EQ(send(blockCall(uploadId, 2, "d")).status, 400);
}

struct EndRow
{
    const char* name;
    const char* announcedDocument;  // what the start announces
    const char* sentDocument;       // what the blocks carry
    int blocksSent;                 // of at most 4 bytes each
};

class EndCheck : public ConvdTest, public ::testing::WithParamInterface<EndRow>
{
};

TEST_P(EndCheck, UploadThatDiffersFromItsAnnouncementIsRefusedAndDropped)
{
    startService({QStringLiteral("--block-size"), QStringLiteral("4")});
    const QByteArray announced = GetParam().announcedDocument;
    const QByteArray sent = GetParam().sentDocument;
    const QString uploadId = send(startUploadCall(announced, QStringLiteral("txt"))).json()
                                 .value(QStringLiteral("uploadid")).toString();
    for (int part = 1; part <= GetParam().blocksSent; ++part)
        ASSERT_EQ(send(blockCall(uploadId, part, sent.mid((part - 1) * 4, 4))).status, 200);

    const Reply end = send(endCall(uploadId));
    EXPECT_EQ(end.status, 400) << end.body.toStdString();
    EXPECT_FALSE(end.json().value(QStringLiteral("msg")).toString().isEmpty());
    EXPECT_EQ(send(endCall(uploadId)).status, 404);
}

INSTANTIATE_TEST_SUITE_P(Ends, EndCheck,
                         ::testing::Values(EndRow{"otherBytesOfTheSameSize", "0123456789", "0123456780", 3},
                                           EndRow{"lastBlockMissing", "0123456789", "0123456789", 2}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ConvdTest, CancelledUploadTakesNoMoreBlocks)
{
    const QString uploadId = send(startUploadCall("to be cancelled", QStringLiteral("txt"))).json()
                                 .value(QStringLiteral("uploadid")).toString();
    Call cancel = endCall(uploadId);
    cancel.method = "DELETE";
    EXPECT_EQ(send(cancel).status, 200);
    EXPECT_EQ(send(blockCall(uploadId, 1, "to be cancelled")).status, 404);
    EXPECT_EQ(send(cancel).status, 404);
}

TEST_F(ConvdTest, EmptyDocumentNeedsNoBlock)
{
    const QJsonObject start = send(startUploadCall(QByteArray(), QStringLiteral("txt"))).json();
    EXPECT_EQ(start.value(QStringLiteral("nextsize")).toInt(-1), 0);
    const Reply end = send(endCall(start.value(QStringLiteral("uploadid")).toString()));
    EXPECT_EQ(end.status, 200) << end.body.toStdString();
}

TEST_F(ConvdTest, CloudUploadIsRefusedWithoutCloudStorage)
{
    Call call;
    call.method = "POST";
    call.path = "/api/v5/divedu/upload";
    call.contentType = "application/json";
    call.body = R"({"md5":"9dd4e461268c8034f5c8564e155c67a6","size":1,"type":"txt","space_type":"x","params":{}})";
    const Reply reply = send(call);
    EXPECT_EQ(reply.status, 400);
    EXPECT_FALSE(reply.json().value(QStringLiteral("msg")).toString().isEmpty());
}

TEST_F(ConvdTest, CloudUploadTakesTheDocumentNamedByItsDigest)
{
    QTemporaryDir cloud;
    ASSERT_TRUE(cloud.isValid());
    const QByteArray document = "held in the cloud";
    QFile held(cloud.filePath(QString::fromLatin1(md5Hex(document)) + QStringLiteral(".txt")));
    ASSERT_TRUE(held.open(QIODevice::WriteOnly));
    held.write(document);
    held.close();
    startService({QStringLiteral("--cloud-dir"), cloud.path()});

    Call call;
    call.method = "POST";
    call.path = "/api/v5/divedu/upload";
    call.contentType = "application/json";
    QJsonObject body{{QStringLiteral("md5"), QString::fromLatin1(md5Hex(document))},
                     {QStringLiteral("size"), document.size()},
                     {QStringLiteral("type"), QStringLiteral("txt")}};
    call.body = QJsonDocument(body).toJson();
    const Reply reply = send(call);
    ASSERT_EQ(reply.status, 200) << reply.body.toStdString();
    const QString fileId = reply.json().value(QStringLiteral("fileid")).toString();
    const QString jobId = send(commitCall(fileId, QStringLiteral("txt"))).json().value(QStringLiteral("jobid")).toString();
    EXPECT_EQ(waitForJob(jobId).value(QStringLiteral("result")).toObject().value(QStringLiteral("result_code")).toInt(-1), 0);

    body.insert(QStringLiteral("md5"), QString::fromLatin1(md5Hex("something else")));
    call.body = QJsonDocument(body).toJson();
    EXPECT_EQ(send(call).status, 404);
}

// --- conversions ----------------------------------------------------------------------------

struct ConversionRow
{
    const char* name;
    const char* type;
    const char* format;
    QByteArray document;
    QByteArray expected;
};

class ConversionCheck : public ConvdTest, public ::testing::WithParamInterface<ConversionRow>
{
};

TEST_P(ConversionCheck, ResultIsExactlyTheExpectedDocument)
{
    const Conversion conversion = convert(GetParam().document, QString::fromLatin1(GetParam().type),
                                          QString::fromLatin1(GetParam().format));
    ASSERT_EQ(conversion.result.value(QStringLiteral("result_code")).toInt(-1), 0)
        << QJsonDocument(conversion.result).toJson().toStdString();
    EXPECT_EQ(conversion.output.toStdString(), GetParam().expected.toStdString());
}

const QByteArray htmlStart = "<!DOCTYPE html>\n<html>\n<head>\n<meta charset=\"utf-8\">\n"
                             "<title>Document</title>\n</head>\n<body>\n";
const QByteArray htmlEnd = "</body>\n</html>\n";

INSTANTIATE_TEST_SUITE_P(
    Formats, ConversionCheck,
    ::testing::Values(
        ConversionRow{"textToHtmlEscapesMarkup", "txt", "html", "a < b && c > \"d\" 'e'\n\tindented\n",
                      htmlStart + "<pre>a &lt; b &amp;&amp; c &gt; &quot;d&quot; &#39;e&#39;\n\tindented\n</pre>\n" + htmlEnd},
        ConversionRow{"textToHtmlKeepsUtf8", "txt", "html", "Grüße, 東京\n",
                      htmlStart + "<pre>Grüße, 東京\n</pre>\n" + htmlEnd},
        ConversionRow{"emptyTextToHtml", "txt", "html", "", htmlStart + "<pre></pre>\n" + htmlEnd},
        ConversionRow{"markdownToHtml", "md", "html",
                      "# Title\n\nSome *emphasis*, **strong** and `a<b>` text\non two lines.\n\n"
                      "## Second ##\nsnake_case_name and 2 * 3 * 4\n",
                      htmlStart + "<h1>Title</h1>\n<p>Some <em>emphasis</em>, <strong>strong</strong> and "
                                  "<code>a&lt;b&gt;</code> text\non two lines.</p>\n<h2>Second</h2>\n"
                                  "<p>snake_case_name and 2 * 3 * 4</p>\n" + htmlEnd},
        ConversionRow{"markdownFencedCodeIsKeptAsItStands", "md", "html",
                      "Run:\n```sh\nmake a <b> *c*\n\n  # not a heading\n```\nafter\n",
                      htmlStart + "<p>Run:</p>\n<pre><code>make a &lt;b&gt; *c*\n\n  # not a heading\n"
                                  "</code></pre>\n<p>after</p>\n" + htmlEnd},
        ConversionRow{"markdownUnclosedFenceEndsWithTheDocument", "md", "html", "```\ncode\n",
                      htmlStart + "<pre><code>code\n</code></pre>\n" + htmlEnd},
        ConversionRow{"markdownEscapesMarkup", "md", "html", "<script>alert(1)</script> & *<b>*\n",
                      htmlStart + "<p>&lt;script&gt;alert(1)&lt;/script&gt; &amp; <em>&lt;b&gt;</em></p>\n" + htmlEnd},
        ConversionRow{"unclosedEmphasisStaysText", "md", "html", "**never closed and *also not\n",
                      htmlStart + "<p>**never closed and *also not</p>\n" + htmlEnd},
        ConversionRow{"sameFormatIsACopy", "txt", "txt", QByteArray("\x00\x01 binary \xff bytes\r\n", 18),
                      QByteArray("\x00\x01 binary \xff bytes\r\n", 18)}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ConvdTest, CsvBecomesOneObjectPerRecordKeyedByTheHeader)
{
    const QByteArray table = "name,quote,,name\r\n"
                             "Ada,\"says \"\"hi\"\", twice\",x,first\r\n"
                             "\n"
                             "Bob,\"two\nlines\"\n"
                             "Cy,a,b,c,extra\n";
    const Conversion conversion = convert(table, QStringLiteral("csv"), QStringLiteral("json"));
    ASSERT_EQ(conversion.result.value(QStringLiteral("result_code")).toInt(-1), 0);
    QJsonParseError error;
    const QJsonDocument json = QJsonDocument::fromJson(conversion.output, &error);
    ASSERT_EQ(error.error, QJsonParseError::NoError) << conversion.output.toStdString();
    const QJsonArray expected{
        QJsonObject{{"name", "Ada"}, {"quote", "says \"hi\", twice"}, {"3", "x"}, {"name_2", "first"}},
        QJsonObject{{"name", "Bob"}, {"quote", "two\nlines"}, {"3", ""}, {"name_2", ""}},
        QJsonObject{{"name", "Cy"}, {"quote", "a"}, {"3", "b"}, {"name_2", "c"}, {"5", "extra"}},
    };
    EXPECT_EQ(json.array(), expected) << conversion.output.toStdString();
    // Members keep the column order of the table.
    EXPECT_LT(conversion.output.indexOf("\"quote\""), conversion.output.indexOf("\"3\""));
}

// Every object a PDF's cross-reference table lists must start exactly at its offset.
void expectConsistentCrossReferences(const QByteArray& pdf)
{
    const int startxref = pdf.lastIndexOf("startxref\n");
    ASSERT_GE(startxref, 0);
    const int tableOffset = pdf.mid(startxref + 10).split('\n').first().toInt();
    ASSERT_TRUE(pdf.mid(tableOffset).startsWith("xref\n0 "));
    const QList<QByteArray> lines = pdf.mid(tableOffset).split('\n');
    const int count = lines.at(1).split(' ').at(1).toInt();
    ASSERT_GT(count, 1);
    for (int number = 1; number < count; ++number) {
        const QByteArray entry = lines.at(2 + number);
        ASSERT_EQ(entry.size(), 19) << "entry " << number;  // 20 bytes with the '\n' split off
        const int offset = entry.left(10).toInt();
        EXPECT_TRUE(pdf.mid(offset).startsWith(QByteArray::number(number) + " 0 obj\n")) << "object " << number;
    }
}

TEST_F(ConvdTest, TextBecomesAPaginatedPdfInHelvetica)
{
    QByteArray text;
    for (int line = 1; line <= 150; ++line)
        text += "Line " + QByteArray::number(line) + " (in parentheses) \\ back\n";
    const Conversion conversion = convert(text, QStringLiteral("txt"), QStringLiteral("pdf"));
    ASSERT_EQ(conversion.result.value(QStringLiteral("result_code")).toInt(-1), 0);
    const QByteArray& pdf = conversion.output;

    EXPECT_TRUE(pdf.startsWith("%PDF-"));
    EXPECT_TRUE(pdf.trimmed().endsWith("%%EOF"));
    expectConsistentCrossReferences(pdf);
    EXPECT_TRUE(pdf.contains("/BaseFont /Helvetica"));
    EXPECT_TRUE(pdf.contains("/Count 3 "));  // 60 lines a page
    EXPECT_TRUE(pdf.contains("(Line 1 \\(in parentheses\\) \\\\ back) Tj"));
    EXPECT_TRUE(pdf.contains("(Line 150 \\(in parentheses\\) \\\\ back) Tj"));
}

TEST_F(ConvdTest, LongPdfLinesWrapAtBlanksWithinTheMargins)
{
    QByteArrayList wordList;
    for (int i = 0; i < 60; ++i)
        wordList.append("word" + QByteArray::number(i));
    const QByteArray words = wordList.join(' ');
    const QByteArray unbroken(300, 'W');
    const Conversion conversion = convert(words + '\n' + unbroken + '\n', QStringLiteral("txt"), QStringLiteral("pdf"));
    ASSERT_EQ(conversion.result.value(QStringLiteral("result_code")).toInt(-1), 0);

    static const QRegularExpression shown(QStringLiteral("\\(([^)]*)\\) Tj"));
    QStringList lines;
    for (auto it = shown.globalMatch(QString::fromLatin1(conversion.output)); it.hasNext();)
        lines.append(it.next().captured(1));
    ASSERT_GE(lines.size(), 4);
    // 483 pt of line at 10 pt: 51 of the widest capital (W, 944/1000 em) fit, no more.
    for (const QString& line : qAsConst(lines)) {
        if (line.startsWith(QLatin1Char('W'))) {
            EXPECT_LE(line.size(), 51);
        }
        EXPECT_FALSE(line.startsWith(QLatin1Char(' ')) || line.endsWith(QLatin1Char(' '))) << line.toStdString();
    }
    const auto firstCapitals = std::find_if(lines.cbegin(), lines.cend(),
                                            [](const QString& line) { return line.startsWith(QLatin1Char('W')); });
    ASSERT_NE(firstCapitals, lines.cend());
    EXPECT_EQ(firstCapitals->size(), 51);
    EXPECT_TRUE(lines.first().startsWith(QLatin1String("word0 word1")));
    EXPECT_TRUE(QRegularExpression(QStringLiteral("word\\d+$")).match(lines.first()).hasMatch());
    EXPECT_EQ(lines.join(QString()).count(QLatin1Char('W')), 300);
}

TEST_F(ConvdTest, EmptyTextBecomesAPdfWithOneBlankPage)
{
    const Conversion conversion = convert(QByteArray(), QStringLiteral("txt"), QStringLiteral("pdf"));
    ASSERT_EQ(conversion.result.value(QStringLiteral("result_code")).toInt(-1), 0);
    EXPECT_TRUE(conversion.output.contains("/Count 1 "));
    expectConsistentCrossReferences(conversion.output);
}

TEST_F(ConvdTest, UnknownConversionFailsAsUnsupported)
{
    const Conversion conversion = convert("some text", QStringLiteral("txt"), QStringLiteral("xyz"));
    EXPECT_EQ(conversion.result.value(QStringLiteral("result_code")).toInt(), 1);
    EXPECT_EQ(conversion.result.value(QStringLiteral("err_code")).toString(), QStringLiteral("unsupported"));
    EXPECT_TRUE(conversion.result.value(QStringLiteral("msg")).toString().contains(QLatin1String("xyz")));
    EXPECT_FALSE(conversion.result.contains(QStringLiteral("result_files")));
}

struct CommitRow
{
    const char* name;
    int status;
    std::function<void(Call&)> change;
};

class CommitCheck : public ConvdTest, public ::testing::WithParamInterface<CommitRow>
{
};

TEST_P(CommitCheck, CommitThatNamesNoUsableJobIsRefused)
{
    Call call = commitCall(upload("commit me", QStringLiteral("txt")), QStringLiteral("html"));
    GetParam().change(call);
    const Reply reply = send(call);
    EXPECT_EQ(reply.status, GetParam().status) << reply.body.toStdString();
    EXPECT_FALSE(reply.json().contains(QStringLiteral("jobid")));
}

void editCommitBody(Call& call, const std::function<void(QJsonObject&)>& edit)
{
    QJsonObject body = QJsonDocument::fromJson(call.body).object();
    edit(body);
    call.body = QJsonDocument(body).toJson();
}

INSTANTIATE_TEST_SUITE_P(
    Commits, CommitCheck,
    ::testing::Values(
        CommitRow{"unknownFile", 404,
                  [](Call& c) {
                      editCommitBody(c, [](QJsonObject& body) {
                          body["input"] = QJsonObject{{"files_info", QJsonArray{QJsonObject{{"fileid", "Fnone"}}}}};
                      });
                  }},
        CommitRow{"withoutFile", 400,
                  [](Call& c) { editCommitBody(c, [](QJsonObject& body) { body.remove("input"); }); }},
        CommitRow{"withoutFormat", 400,
                  [](Call& c) {
                      editCommitBody(c, [](QJsonObject& body) {
                          body["output"] = QJsonObject{{"storage_info", QJsonObject{{"storage_type", "ic"}}}};
                      });
                  }},
        CommitRow{"withoutStorageType", 400,
                  [](Call& c) {
                      editCommitBody(c, [](QJsonObject& body) { body["output"] = QJsonObject{{"to_format", "html"}}; });
                  }},
        CommitRow{"unknownCommitType", 400,
                  [](Call& c) { editCommitBody(c, [](QJsonObject& body) { body["commit_type"] = "later"; }); }},
        CommitRow{"notJson", 400, [](Call& c) { c.contentType = "text"; }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ConvdTest, UnknownJobIsNotFound)
{
    EXPECT_EQ(send(getCall("/api/v5/query/Jnone")).status, 404);
    EXPECT_EQ(send(getCall("/api/v5/download/Jnone/Rnone")).status, 404);
    Call cancel = getCall("/api/v5/cancel/Jnone");
    cancel.method = "DELETE";
    EXPECT_EQ(send(cancel).status, 404);
}

TEST_F(ConvdTest, CancelledJobReportsItAndKeepsNoResult)
{
    const Conversion conversion = convert("cancel after the end", QStringLiteral("txt"), QStringLiteral("txt"));
    const QString resultId = conversion.result.value(QStringLiteral("result_files")).toArray().at(0).toObject()
                                 .value(QStringLiteral("fileid")).toString();
    Call cancel = getCall("/api/v5/cancel/" + conversion.jobId.toStdString());
    cancel.method = "DELETE";
    ASSERT_EQ(send(cancel).status, 200);

    const QJsonObject result = waitForJob(conversion.jobId).value(QStringLiteral("result")).toObject();
    EXPECT_EQ(result.value(QStringLiteral("result_code")).toInt(), 1);
    EXPECT_EQ(result.value(QStringLiteral("err_code")).toString(), QStringLiteral("cancelled"));
    EXPECT_EQ(send(getCall("/api/v5/download/" + conversion.jobId.toStdString() + '/' + resultId.toStdString())).status,
              404);
}

// --- downloads ------------------------------------------------------------------------------

struct RangeRow
{
    const char* name;
    const char* range;  // empty: no Range header
    int status;
    int first;  // expected slice of the 100-byte result
    int length;
    const char* contentRange;  // empty: none expected
};

class RangeCheck : public ConvdTest, public ::testing::WithParamInterface<RangeRow>
{
};

TEST_P(RangeCheck, DownloadAnswersExactlyTheRangeAskedFor)
{
    QByteArray document;
    for (int i = 0; i < 100; ++i)
        document += static_cast<char>('A' + i % 26);
    const Conversion conversion = convert(document, QStringLiteral("bin"), QStringLiteral("bin"));
    ASSERT_EQ(conversion.output, document);
    const QString resultId = conversion.result.value(QStringLiteral("result_files")).toArray().at(0).toObject()
                                 .value(QStringLiteral("fileid")).toString();

    const Reply reply = send(getCall("/api/v5/download/" + conversion.jobId.toStdString() + '/' + resultId.toStdString(),
                                     GetParam().range));
    EXPECT_EQ(reply.status, GetParam().status);
    EXPECT_EQ(reply.body, document.mid(GetParam().first, GetParam().length));
    EXPECT_EQ(reply.header("Content-Range"), QString::fromLatin1(GetParam().contentRange));
}

INSTANTIATE_TEST_SUITE_P(
    Ranges, RangeCheck,
    ::testing::Values(RangeRow{"whole", "", 200, 0, 100, ""},
                      RangeRow{"firstBytes", "bytes=0-9", 206, 0, 10, "bytes 0-9/100"},
                      RangeRow{"middle", "bytes=40-59", 206, 40, 20, "bytes 40-59/100"},
                      RangeRow{"lastByte", "bytes=99-99", 206, 99, 1, "bytes 99-99/100"},
                      RangeRow{"pastTheEndIsClamped", "bytes=90-5242969", 206, 90, 10, "bytes 90-99/100"},
                      RangeRow{"openEnded", "bytes=95-", 206, 95, 5, "bytes 95-99/100"},
                      RangeRow{"suffix", "bytes=-3", 206, 97, 3, "bytes 97-99/100"},
                      RangeRow{"startingAtTheEnd", "bytes=100-200", 416, 0, 0, "bytes */100"},
                      // The HTTP layer refuses these itself, before the service sees them.
                      RangeRow{"reversed", "bytes=20-10", 416, 0, 0, ""},
                      RangeRow{"malformed", "bytes=a-b", 416, 0, 0, ""},
                      RangeRow{"severalRanges", "bytes=0-1,5-6", 416, 0, 0, "bytes */100"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ConvdTest, EmptyResultIsServedWholeWhateverTheRange)
{
    const Conversion conversion = convert(QByteArray(), QStringLiteral("txt"), QStringLiteral("txt"));
    const QString resultId = conversion.result.value(QStringLiteral("result_files")).toArray().at(0).toObject()
                                 .value(QStringLiteral("fileid")).toString();
    const Reply reply = send(getCall("/api/v5/download/" + conversion.jobId.toStdString() + '/' + resultId.toStdString(),
                                     "bytes=0-4294967295"));
    EXPECT_EQ(reply.status, 200);
    EXPECT_TRUE(reply.body.isEmpty());
}

TEST_F(ConvdTest, DownloadNeedsTheJobsOwnResultId)
{
    const Conversion conversion = convert("mine", QStringLiteral("txt"), QStringLiteral("txt"));
    EXPECT_EQ(send(getCall("/api/v5/download/" + conversion.jobId.toStdString() + "/Rother")).status, 404);
}

// --- the office suite -----------------------------------------------------------------------

#if !defined(Q_OS_WIN)

struct OfficeRow
{
    const char* name;
    const char* script;  // body of the stand-in office program
    int timeoutSeconds;
    const char* errorCode;  // empty: the conversion succeeds
};

class OfficeCheck : public ConvdTest, public ::testing::WithParamInterface<OfficeRow>
{
};

// A stand-in for the office suite records how it was called and behaves as the row says.
TEST_P(OfficeCheck, OfficeSuiteRunsOnAPrivateCopyWithAnArgumentList)
{
    QTemporaryDir bin;
    ASSERT_TRUE(bin.isValid());
    const QString program = bin.filePath(QStringLiteral("office"));
    QFile script(program);
    ASSERT_TRUE(script.open(QIODevice::WriteOnly));
    script.write("#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$(dirname \"$0\")/arguments.log\"\n");
    script.write(GetParam().script);
    script.close();
    script.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    startService({QStringLiteral("--office-program"), program, QStringLiteral("--office-timeout"),
                  QString::number(GetParam().timeoutSeconds)});

    const QString hostileName = QStringLiteral("$(touch pwned); rm -rf ~ `id`.docx");
    Call start = startUploadCall("office document", QStringLiteral("docx"), hostileName);
    const QJsonObject opened = send(start).json();
    const QString uploadId = opened.value(QStringLiteral("uploadid")).toString();
    ASSERT_EQ(send(blockCall(uploadId, 1, "office document")).status, 200);
    const QString fileId = send(endCall(uploadId)).json().value(QStringLiteral("fileid")).toString();
    const QString jobId = send(commitCall(fileId, QStringLiteral("pdf"))).json().value(QStringLiteral("jobid")).toString();
    const QJsonObject result = waitForJob(jobId).value(QStringLiteral("result")).toObject();

    QFile log(bin.filePath(QStringLiteral("arguments.log")));
    ASSERT_TRUE(log.open(QIODevice::ReadOnly));
    const QStringList arguments = QString::fromUtf8(log.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    ASSERT_EQ(arguments.size(), 9) << arguments.join(QLatin1Char(' ')).toStdString();
    EXPECT_TRUE(arguments.at(0).startsWith(QLatin1String("-env:UserInstallation=file:///")));
    EXPECT_EQ(arguments.mid(1, 5), (QStringList{QStringLiteral("--headless"), QStringLiteral("--norestore"),
                                                QStringLiteral("--nolockcheck"), QStringLiteral("--convert-to"),
                                                QStringLiteral("pdf")}));
    EXPECT_EQ(arguments.at(6), QStringLiteral("--outdir"));
    EXPECT_EQ(QFileInfo(arguments.at(8)).fileName(), QStringLiteral("document.docx"));
    EXPECT_FALSE(arguments.join(QLatin1Char(' ')).contains(QLatin1String("pwned")));
    EXPECT_FALSE(QFile::exists(bin.filePath(QStringLiteral("pwned"))));

    const QString errorCode = QString::fromLatin1(GetParam().errorCode);
    if (errorCode.isEmpty()) {
        ASSERT_EQ(result.value(QStringLiteral("result_code")).toInt(-1), 0);
        const QJsonObject file = result.value(QStringLiteral("result_files")).toArray().at(0).toObject();
        EXPECT_EQ(send(getCall("/api/v5/download/" + jobId.toStdString() + '/'
                               + file.value(QStringLiteral("fileid")).toString().toStdString()))
                      .body,
                  QByteArray("converted:office document"));
    } else {
        EXPECT_EQ(result.value(QStringLiteral("result_code")).toInt(), 1);
        EXPECT_EQ(result.value(QStringLiteral("err_code")).toString(), errorCode);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Outcomes, OfficeCheck,
    ::testing::Values(
        OfficeRow{"converts",
                  "while [ $# -gt 1 ]; do [ \"$1\" = --outdir ] && out=\"$2\"; shift; done\n"
                  "{ printf converted:; cat \"$1\"; } > \"$out/document.pdf\"\n",
                  30, ""},
        OfficeRow{"fails", "exit 3\n", 30, "conversion_failed"},
        OfficeRow{"makesNothing", "exit 0\n", 30, "conversion_failed"},
        OfficeRow{"takesTooLong", "exec sleep 30\n", 1, "timeout"}),
    [](const auto& info) { return std::string(info.param.name); });
#endif

TEST_F(ConvdTest, OfficeFormatsWithoutAnOfficeSuiteAreUnsupported)
{
    QTemporaryDir emptyPath;
    ASSERT_TRUE(emptyPath.isValid());
    QProcessEnvironment environment;
    environment.insert(QStringLiteral("PATH"), emptyPath.path());
    startService({}, environment);
    const Conversion conversion = convert("office document", QStringLiteral("docx"), QStringLiteral("pdf"));
    EXPECT_EQ(conversion.result.value(QStringLiteral("result_code")).toInt(), 1);
    EXPECT_EQ(conversion.result.value(QStringLiteral("err_code")).toString(), QStringLiteral("unsupported"));
    EXPECT_TRUE(conversion.result.value(QStringLiteral("msg")).toString().contains(QLatin1String("office")));
}

TEST_F(ConvdTest, OfficeProgramThatCannotStartFailsTheConversion)
{
    startService({QStringLiteral("--office-program"), QStringLiteral("/nonexistent/office")});
    const Conversion conversion = convert("office document", QStringLiteral("docx"), QStringLiteral("pdf"));
    EXPECT_EQ(conversion.result.value(QStringLiteral("result_code")).toInt(), 1);
    EXPECT_EQ(conversion.result.value(QStringLiteral("err_code")).toString(), QStringLiteral("conversion_failed"));
}

// --- the program ----------------------------------------------------------------------------

TEST_F(ConvdTest, SecretNeverAppearsInWhatTheServicePrints)
{
    Call wrong = startUploadCall("x", QStringLiteral("txt"));
    wrong.signingSecret = QStringLiteral("other");
    EXPECT_EQ(send(wrong).status, 401);
    convert("printed?", QStringLiteral("txt"), QStringLiteral("html"));
    const QByteArray output = m_service->stopAndCollectOutput();
    EXPECT_TRUE(output.contains("listening on"));
    EXPECT_FALSE(output.contains(secretKey.toUtf8()));
}

struct OptionRow
{
    const char* name;
    QStringList arguments;
    bool withSecret;
};

class ConvdOptions : public ::testing::TestWithParam<OptionRow>
{
};

TEST_P(ConvdOptions, UnusableSettingsStopTheProgramWithAReason)
{
    QProcess process;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.remove(QStringLiteral("ZNCONVD_SECRET_KEY"));
    if (GetParam().withSecret)
        environment.insert(QStringLiteral("ZNCONVD_SECRET_KEY"), secretKey);
    process.setProcessEnvironment(environment);
    process.start(programPath(QStringLiteral("zn-convd")), GetParam().arguments);
    ASSERT_TRUE(process.waitForFinished(processTimeoutMs));
    EXPECT_EQ(process.exitCode(), 1);
    const QByteArray error = process.readAllStandardError();
    EXPECT_TRUE(error.startsWith("zn-convd: ")) << error.toStdString();
    EXPECT_FALSE(error.contains(secretKey.toUtf8()));
}

INSTANTIATE_TEST_SUITE_P(
    Options, ConvdOptions,
    ::testing::Values(OptionRow{"noSecret", {"--access-key", "a"}, false},
                      OptionRow{"noAccessKey", {}, true},
                      OptionRow{"listenWithoutPort", {"--access-key", "a", "--listen", "127.0.0.1"}, true},
                      OptionRow{"blockSizeZero", {"--access-key", "a", "--block-size", "0"}, true},
                      OptionRow{"certificateWithoutKey", {"--access-key", "a", "--tls-cert", "/dev/null"}, true},
                      OptionRow{"unusableCertificate",
                                {"--access-key", "a", "--tls-cert", "/dev/null", "--tls-key", "/dev/null"}, true}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
