// zn-convd as its clients meet it: the real program on a loopback port, spoken to over HTTP
// with requests signed the way the protocol prescribes; and the service in the test's own
// process, as a host's tests may run it.

#include "ZnConversionService.h"
#include "ZnFault.h"
#include "support/Programs.h"
#include "support/MismatchedDocuments.h"
#include "support/TableRows.h"
#include "support/Wait.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocale>
#include <QMessageAuthenticationCode>
#include <QProcess>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QSet>
#include <QStandardPaths>
#include <QHostAddress>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QThread>
#include <QUrl>
#include <QXmlStreamReader>

#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <future>
#include <functional>
#include <memory>
#include <vector>

#if !defined(Q_OS_WIN)
#include <csignal>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif
#if defined(Q_OS_LINUX)
#include <linux/fs.h>
#include <sys/ioctl.h>
#endif

namespace {

// The two halves of one account, known to both sides: ConvdProcess::start gives the access key as
// an argument and the secret through the environment, and each Call signs with them unless a test
// changes its signing fields. Several tests search replies and printed output for this secret, so
// it has to stay a text that would not turn up there by chance.
const QString accessKey = QStringLiteral("test-access");
const QString secretKey = QStringLiteral("test-secret-0123456789");
// Sent as the Client-Type header and signed as the last field of the canonical text. The two must
// be the same value, so both take it from here.
const QString clientType = QStringLiteral("tez-personal-pc");
// Bounds the waits on a process or a raw socket, such as the start, the stop or the reply to a
// handwritten request. These waits end as soon as the awaited thing happens, so a large value
// costs time only when a test is failing.
constexpr int processTimeoutMs = 10000;
constexpr int jobTimeoutMs = 20000;

using zntest::programPath;

// Builds the Date header. The time is turned into UTC first because " GMT" is only appended as
// text, and the locale is pinned to English so that day and month names do not follow the
// machine's language. Midnight of the first day of 2024 gives "Mon, 01 Jan 2024 00:00:00 GMT".
QString httpDate(const QDateTime& when)
{
    return QLocale(QLocale::English).toString(when.toUTC(), QStringLiteral("ddd, dd MMM yyyy hh:mm:ss"))
           + QStringLiteral(" GMT");
}

// The client side of the signature, written from the protocol, not taken from the service.
QString signature(const QString& secret, const QString& canonical)
{
    // The Base64 is taken over the 40 hexadecimal letters of the SHA-1 value, not over its 20 raw
    // bytes, so a signature has 56 characters. Qt's hash function wants the message first and the
    // key second; swapped, it would still return a plausible value that no row of ReferenceDigest
    // matches.
    return QString::fromLatin1(
        QMessageAuthenticationCode::hash(canonical.toUtf8(), secret.toUtf8(), QCryptographicHash::Sha1)
            .toHex()
            .toBase64());
}

// Joins what is signed with '&' and lowers the case of the whole. A PUT without a content type
// becomes "put&/api/v5/upload&mon, 01 jan 2024 00:00:00 gmt&tez-personal-pc"; with one, that
// stands between the date and the client type.
QString canonicalText(const QString& method, const QString& path, const QString& date, const QString& contentType)
{
    QStringList parts{method.toLower(), path, date};
    // A request without a content type loses the field altogether. An empty field would leave two
    // '&' in a row and so a different signature.
    if (!contentType.isEmpty())
        parts.append(contentType);
    parts.append(clientType);
    // Lowering comes last and covers the path too, so upload and job ids are signed without regard
    // to their letter case.
    return parts.join(QLatin1Char('&')).toLower();
}

// The digest as 32 lower-case letters, the form used both in an upload's announcement and as the
// file name in the cloud directory.
QByteArray md5Hex(const QByteArray& data)
{
    return QCryptographicHash::hash(data, QCryptographicHash::Md5).toHex();
}

// The URL alphabet of Base64 has no '+' or '/', which would need escaping in a query. The padding
// stays: "x.txt" becomes "eC50eHQ=", as the handwritten queries of StartUploadCheck have it.
QString urlSafeName(const QString& name)
{
    return QString::fromLatin1(name.toUtf8().toBase64(QByteArray::Base64UrlEncoding));
}

// What a test sees of an answer. A status of 0 means that no complete reply came, for instance
// because the service hung up or broke off a body; the fault tests compare against it.
struct Reply
{
    int status = 0;
    QByteArray body;
    httplib::Headers headers;

    // A body that is not a JSON object gives an empty one here, and missing members then read as
    // empty text or 0. This is why tests that expect a 0 read it with toInt(-1): a missing member
    // must not pass for it.
    QJsonObject json() const { return QJsonDocument::fromJson(body).object(); }
    // Gives the first header of that name, and a null string when there is none. Qt compares a
    // null string equal to an empty one, so a test can expect "" for a header that must be absent.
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
    // Appended to the path when the call is sent but not part of the signature. A test can
    // therefore replace the query and still get past the signature check.
    std::string query;
    QByteArray body;
    std::string contentType;
    std::string signedMethod;  // empty: the method sent
    httplib::Headers extraHeaders;
    // Changing this or the access key makes a request that is complete and consistently formed but
    // signed by somebody the service does not know.
    QString signingSecret = secretKey;
    QString signingAccessKey = accessKey;
    // Taken when the Call is built, not when it is sent. A Call sent twice carries the same Date
    // both times, and a test can shift it to make a request look old.
    QDateTime date = QDateTime::currentDateTimeUtc();
    // Runs on the finished headers, after the signature was computed, so what it changes is not
    // covered by the signature. The default does nothing, which lets signedHeaders call it without
    // asking whether one was set.
    std::function<void(httplib::Headers&)> spoil = [](httplib::Headers&) {};
};

// A zn-convd process for one test, stopped with SIGTERM at the end.
class ConvdProcess
{
public:
    // A launcher, when given, starts the program: its own arguments, then the program's path
    // and arguments.
    bool start(const QStringList& extraArguments, const QProcessEnvironment& extraEnvironment, QString* error,
               const QStringList& launcher = {})
    {
        // Starts the program and returns once it has printed the port it listens on. On failure it
        // returns false with a reason in error: the program is not built, it ended early, or no
        // such line came within processTimeoutMs.
        const QString program = programPath(QStringLiteral("zn-convd"));
        // Looked at first so that an unbuilt target is reported as one, instead of as a service
        // that did not start.
        if (!QFileInfo(program).isExecutable()) {
            *error = QStringLiteral("%1 is missing; build every target first").arg(program);
            return false;
        }
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        // The secret goes in before the extra variables, and inserting an environment overwrites
        // names that exist already. A caller can thereby replace this or any inherited variable.
        environment.insert(QStringLiteral("ZNCONVD_SECRET_KEY"), secretKey);
        environment.insert(extraEnvironment);
        m_process.setProcessEnvironment(environment);
        // Port 0 lets the system choose a free port, so services of tests running side by side do
        // not collide. The number chosen is known only from the program's output, which the loop
        // below reads.
        const QStringList arguments = QStringList{QStringLiteral("--listen"), QStringLiteral("127.0.0.1:0"),
                                                  QStringLiteral("--access-key"), accessKey}
                                      + extraArguments;
        // With a launcher its first entry is the program to run, and the service's path and
        // arguments follow the launcher's own. For "/bin/sh -c TEXT" this makes the service's path
        // $0 and its arguments $@ inside TEXT.
        if (launcher.isEmpty())
            m_process.start(program, arguments);
        else
            m_process.start(launcher.first(), launcher.mid(1) + QStringList{program} + arguments);
        const QDeadlineTimer deadline(processTimeoutMs);
        static const QRegularExpression listening(QStringLiteral("listening on http://127\\.0\\.0\\.1:(\\d+)"));
        // Asking for the state as well as the time lets a program that ends at once fail the start
        // right away instead of after the full ten seconds.
        while (!deadline.hasExpired() && m_process.state() != QProcess::NotRunning) {
            m_process.waitForReadyRead(50);
            // The line may arrive in pieces, so each search runs over everything read so far. What
            // is read here is gone from the process's buffer; m_output keeps it for
            // stopAndCollectOutput.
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
        // Asks the process to end, waits, and returns what start read, then the rest of standard
        // output, then standard error, so lines of the two streams are not in order of time. A
        // test may call it before TearDown does: the second call finds no running process and
        // returns only what start had kept.
        m_process.terminate();
        m_process.waitForFinished(processTimeoutMs);
        return m_output + m_process.readAllStandardOutput() + m_process.readAllStandardError();
    }

    // A clean stop ends with status 0; a crash, a hang or a sanitizer report does not.
    bool stoppedCleanly() const
    {
        // The state is asked first because an exit code means something only for a process that
        // has ended. One that ignored the request is still running when the wait runs out and so
        // counts as unclean.
        return m_process.state() == QProcess::NotRunning && m_process.exitStatus() == QProcess::NormalExit
               && m_process.exitCode() == 0;
    }

    int port() const { return m_port; }
    qint64 pid() const { return m_process.processId(); }
    QProcess& process() { return m_process; }

    ~ConvdProcess()
    {
        // For a service that nobody has stopped by now. QProcess would kill a child that still
        // runs when it is destroyed; asking it to end lets it clear away its files.
        if (m_process.state() != QProcess::NotRunning)
            stopAndCollectOutput();
    }

private:
    QProcess m_process;
    // Only the output read while waiting for the start, up to the read that brought the listening
    // line.
    QByteArray m_output;
    // Stays 0 until start has found the listening line.
    int m_port = 0;
};

// The base of the tests that talk to a running service. SetUp starts one with default settings,
// and a test that needs others calls startService, which replaces it. Members are public because
// the request functions in parameter tables and the free helpers call them from outside the class.
class ConvdTest : public ::testing::Test
{
public:
    void SetUp() override { startService({}); }

    void TearDown() override
    {
        // The client goes first, so that no connection of the test's is left when the service is
        // asked to stop.
        m_client.reset();
        const QByteArray output = m_service->stopAndCollectOutput();
        // Every test of this fixture thereby also checks that its service ends with status 0,
        // whatever the test itself was about.
        EXPECT_TRUE(m_service->stoppedCleanly()) << output.toStdString();
    }

    void startService(const QStringList& arguments, const QProcessEnvironment& environment = {},
                      const QStringList& launcher = {})
    {
        // Stops the service that runs already, normally the one from SetUp. Its clean end is
        // checked here because TearDown sees only the last one started.
        if (m_service) {
            m_client.reset();
            const QByteArray output = m_service->stopAndCollectOutput();
            EXPECT_TRUE(m_service->stoppedCleanly()) << output.toStdString();
        }
        m_service = std::make_unique<ConvdProcess>();
        // The store lies in a directory of the test, so tests can see it come and go.
        QProcessEnvironment withTemporaryDirectory = environment;
        // A caller may name a directory of its own. Otherwise every service of one test gets the
        // same directory, so a store left behind by an earlier one would still be counted by
        // storeDirectories and storedFiles.
        if (!withTemporaryDirectory.contains(QStringLiteral("TMPDIR")))
            withTemporaryDirectory.insert(QStringLiteral("TMPDIR"), m_temporary.path());
        QString error;
        ASSERT_TRUE(m_service->start(arguments, withTemporaryDirectory, &error, launcher)) << error.toStdString();
        m_client = std::make_unique<httplib::Client>("127.0.0.1", m_service->port());
        // Longer than the waits that tests cause on purpose, such as the five seconds of a slow
        // block write or a query held until its job ends. A shorter limit would turn those into
        // replies of status 0.
        m_client->set_read_timeout(30, 0);
    }

    // The headers of a call, signed as the call says.
    static httplib::Headers signedHeaders(Call& call)
    {
        // Builds the headers in a fixed order: the usual ones, then the signature over method,
        // path, date and content type, then the call's extra headers, and last the call's spoil
        // function. Only what is set in the Call's own fields is signed; whatever comes later can
        // contradict the signature.
        const QString date = httpDate(call.date);
        const QString path = QString::fromStdString(call.path);
        // The uri header repeats the path without the query, the same text that is signed.
        httplib::Headers headers{
            {"Client-Type", clientType.toStdString()},
            {"Client-Ver", "6.0.1"},
            {"Client-Chan", "cn_personal_default"},
            {"Client-Lang", "zh-CN"},
            {"Cookie", "tez_sid=session-1"},
            {"Date", date.toStdString()},
            {"uri", call.path},
        };
        // Sent exactly when canonicalText includes it, since both look at the same field of the
        // call.
        if (!call.contentType.empty())
            headers.emplace("Content-Type", call.contentType);
        const QString authorization =
            QStringLiteral("TEZ:%1:%2")
                .arg(call.signingAccessKey,
                     signature(call.signingSecret,
                               canonicalText(QString::fromStdString(call.signedMethod.empty() ? call.method : call.signedMethod), path, date,
                                                                 QString::fromStdString(call.contentType))));
        headers.emplace("Authorization", authorization.toStdString());
        // The headers are a multimap, so inserting adds a second entry beside an existing one and
        // never replaces it. To change a header that is already set, a test has to go through
        // replaceHeader.
        headers.insert(call.extraHeaders.begin(), call.extraHeaders.end());
        call.spoil(headers);
        return headers;
    }

    // Sends on the fixture's own client, for requests that follow one another. The Call is taken
    // by value, so a test may send the same one again.
    Reply send(Call call) { return sendOn(*m_client, std::move(call)); }

    // On a connection of the caller's, for requests that are to be under way side by side.
    static Reply sendOn(httplib::Client& client, Call call)
    {
        const httplib::Headers headers = signedHeaders(call);
        httplib::Request request;
        request.method = call.method;
        // The query is added only to the request line; the signature and the uri header were made
        // from the path alone.
        request.path = call.query.empty() ? call.path : call.path + '?' + call.query;
        request.headers = headers;
        request.body = call.body.toStdString();
        const httplib::Result result = client.send(request);
        Reply reply;
        // A connection that failed or broke off gives a default Reply, and its status 0 is how
        // tests recognise a request that was never answered in full.
        if (!result)
            return reply;
        reply.status = result->status;
        reply.body = QByteArray::fromStdString(result->body);
        reply.headers = result->headers;
        return reply;
    }

    static Call startUploadCall(const QByteArray& document, const QString& type, const QString& name = {})
    {
        // Opens an upload by announcing the MD5, size, type and name of a document; no byte of it
        // is sent. Without a name it is "document." and the type. The values come from the whole
        // document, so a test that later sends other bytes contradicts its own announcement.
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
        // Carries one block. Parts count from 1, and the content type has to be "text": BlockCheck
        // shows that another one is refused.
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
        // Finishes an upload with a PUT that has no body. Tests turn the same call into a cancel
        // by changing its method to DELETE; the signature follows, because it is made when the
        // call is sent.
        Call call;
        call.method = "PUT";
        call.path = "/api/v5/upload/" + uploadId.toStdString();
        return call;
    }

    static Call commitCall(const QString& fileId, const QString& format)
    {
        // Asks for a conversion of one stored file. The file id stands in
        // input.files_info[0].fileid and the wanted format in output.to_format; CommitCheck
        // removes or changes these parts one at a time.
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
        // The log test looks for this exact path, with its last segment "test", in what the
        // service prints.
        call.path = "/api/v5/commit/test";
        call.body = QJsonDocument(body).toJson();
        call.contentType = "application/json";
        return call;
    }

    static Call getCall(const std::string& path, const std::string& range = {})
    {
        // Also the starting point for cancelling a job, with the method changed to DELETE. A range
        // goes in as an extra header and is not signed.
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
        // Content the service knows already is answered with its file id at once, and no block is
        // sent. Otherwise the replies drive the loop, and the end call returns the id. A refusal
        // on the way gives an empty string, which callers have to check.
        const QJsonObject start = send(startUploadCall(document, type)).json();
        if (start.contains(QStringLiteral("fileid")))
            return start.value(QStringLiteral("fileid")).toString();
        const QString uploadId = start.value(QStringLiteral("uploadid")).toString();
        qint64 offset = 0;
        int part = start.value(QStringLiteral("nextpart")).toInt();
        int size = start.value(QStringLiteral("nextsize")).toInt();
        // Each reply says how many bytes have arrived and what to send next, and a size of 0 ends
        // the loop. With blocks of 4, "0123456789" goes out from offsets 0, 4 and 8. A refused
        // block has no nextsize, reads as 0 and ends the loop too.
        while (size > 0) {
            const QJsonObject reply = send(blockCall(uploadId, part, document.mid(offset, size))).json();
            offset = reply.value(QStringLiteral("currentsize")).toInt();
            part = reply.value(QStringLiteral("nextpart")).toInt();
            size = reply.value(QStringLiteral("nextsize")).toInt();
        }
        return send(endCall(uploadId)).json().value(QStringLiteral("fileid")).toString();
    }

    // The finished job's query reply.
    QJsonObject waitForJob(const QString& jobId, int timeoutMs = jobTimeoutMs)
    {
        const QDeadlineTimer deadline(timeoutMs);
        QJsonObject reply;
        while (!deadline.hasExpired()) {
            reply = send(getCall("/api/v5/query/" + jobId.toStdString())).json();
            // Progress 100 stands for an ended job, whether it succeeded, failed or was cancelled;
            // the result inside the reply tells which.
            if (reply.value(QStringLiteral("progress")).toInt() >= 100)
                return reply;
            // The service may hold a query for a while or answer at once. The pause keeps quick
            // answers from becoming a busy loop.
            QThread::msleep(20);
        }
        // Marks the test as failed but does not end it. The caller gets the last reply, in which a
        // result is normally missing.
        ADD_FAILURE() << "job " << jobId.toStdString() << " did not finish";
        return reply;
    }

    // One conversion as a client sees it. The job id is kept for later queries, downloads, cancels
    // and searches in the log.
    struct Conversion
    {
        QString jobId;
        QJsonObject result;
        QByteArray output;  // the whole result, when the job succeeded
    };

    Conversion convert(const QByteArray& document, const QString& type, const QString& format)
    {
        // Takes a document all the way: upload, commit, wait for the end, download. A failed job
        // is no error here; its result is returned for the test to inspect, and the output stays
        // empty.
        Conversion conversion;
        const QString fileId = upload(document, type);
        conversion.jobId = send(commitCall(fileId, format)).json().value(QStringLiteral("jobid")).toString();
        conversion.result = waitForJob(conversion.jobId).value(QStringLiteral("result")).toObject();
        // For a failed job there is no result_files array. Qt then yields an undefined value and
        // an empty object, so this line needs no check of its own.
        const QJsonObject file = conversion.result.value(QStringLiteral("result_files")).toArray().at(0).toObject();
        // The default of -1 keeps a reply without a result_code from being taken for success,
        // which is 0.
        if (conversion.result.value(QStringLiteral("result_code")).toInt(-1) == 0) {
            conversion.output = send(getCall("/api/v5/download/" + conversion.jobId.toStdString() + '/'
                                             + file.value(QStringLiteral("fileid")).toString().toStdString()))
                                    .body;
            // The size the job reports must be the number of bytes the download delivers.
            EXPECT_EQ(conversion.output.size(), file.value(QStringLiteral("size")).toInt());
        }
        return conversion;
    }

    // The private directories of the services this test started that still exist.
    QStringList storeDirectories() const
    {
        // Each running service has one such directory under the test's own TMPDIR, and a service
        // that ended cleanly has none. Tests use this to see whether anything was left behind.
        return QDir(m_temporary.path()).entryList({QStringLiteral("zn-convd-*")}, QDir::Dirs);
    }

    // Files in the stores, directories not counted.
    int storedFiles() const
    {
        int count = 0;
        for (const QString& store : storeDirectories()) {
            // Searches below each store as well, so a file in a subdirectory counts too.
            QDirIterator files(QDir(m_temporary.path()).filePath(store), QDir::Files, QDirIterator::Subdirectories);
            for (; files.hasNext(); files.next())
                ++count;
        }
        return count;
    }

    // Declared before the service, so it is destroyed after it: the directory must still exist
    // while a service is ending and clearing its store.
    QTemporaryDir m_temporary;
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

// Checks the tests' own signer against digests made by another program. If it were wrong, signed
// requests throughout the file would be refused with 401; a failure here points at the signer and
// not at the service.
class ReferenceDigest : public ::testing::TestWithParam<ReferenceDigestRow>
{
};

TEST_P(ReferenceDigest, TestSignerAgreesWithOpenSsl)
{
    EXPECT_EQ(signature(QStringLiteral("s3cret"), QString::fromLatin1(GetParam().canonical)),
              QString::fromLatin1(GetParam().expected));
}

// The texts are already joined and in lower case, so these rows cover signature() alone. One has
// no content type and the other has one.
INSTANTIATE_TEST_SUITE_P(
    Digests, ReferenceDigest,
    ::testing::Values(
        ReferenceDigestRow{"startUpload", "put&/api/v5/upload&mon, 01 jan 2024 00:00:00 gmt&tez-personal-pc",
                           "MThiZjQ3MTM2ZDE5YTY5MWI5YzA2YzU5MmRiYWJhMGY1YmZmZmQ3Mg=="},
        ReferenceDigestRow{"commit",
                           "post&/api/v5/commit/abc&tue, 02 jan 2024 10:20:30 gmt&application/json&tez-personal-pc",
                           "NWQwMzIwMDJkYzYwNGE1ZDk4YjI2ODQ2YWY2ZDVjYmFlMTkyMjRlZQ=="}),
    [](const auto& info) { return std::string(info.param.name); });

// One way to send the start of an upload. The change is made before the call is signed; it either
// edits fields that enter the signature or sets spoil, which acts on the signed headers.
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
    // A refusal has to say something and must not contain the secret. An accepted start has to
    // open an upload.
    if (reply.status == 401) {
        EXPECT_FALSE(reply.json().value(QStringLiteral("msg")).toString().isEmpty());
        EXPECT_FALSE(reply.body.contains(secretKey.toUtf8()));
    } else {
        EXPECT_FALSE(reply.json().value(QStringLiteral("uploadid")).toString().isEmpty());
    }
}

// Takes the place of any spoil function set before. The name is held as a pointer, so it must
// outlive the call, as a string literal does.
void removeHeader(Call& call, const char* name)
{
    call.spoil = [name](httplib::Headers& headers) { headers.erase(name); };
}

// Removes the header before adding it: in a multimap the new value alone would stand beside the
// old one, and a reader that takes the first would never see it.
void replaceHeader(Call& call, const char* name, const char* value)
{
    call.spoil = [name, value](httplib::Headers& headers) {
        headers.erase(name);
        headers.emplace(name, value);
    };
}

// Most rows break one thing and leave the rest valid. In signedAnHourAgo the header and the
// signature agree on the shifted date, so only its age can be the reason for the 401; in
// uriOfAnotherPath the signature still fits the path really requested. Only the client version may
// be left out.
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
    // Blocks of 4 split the ten bytes into 4, 4 and 2, so the last block is shorter than the
    // others.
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
    // The reply expected after each part. After part 2, for example, 8 bytes have arrived and 2
    // remain for part 3. After the last part the next size is 0, though a part number 4 is still
    // given.
    const Expected steps[] = {{4, 4, 2}, {8, 2, 3}, {10, 0, 4}};
    for (int part = 1; part <= 3; ++part) {
        const Reply reply = send(blockCall(uploadId, part, document.mid((part - 1) * 4, 4)));
        ASSERT_EQ(reply.status, 200) << reply.body.toStdString();
        const QJsonObject body = reply.json();
        EXPECT_EQ(body.value(QStringLiteral("currentsize")).toInt(), steps[part - 1].currentSize);
        EXPECT_EQ(body.value(QStringLiteral("nextsize")).toInt(), steps[part - 1].nextSize);
        EXPECT_EQ(body.value(QStringLiteral("nextpart")).toInt(), steps[part - 1].nextPart);
        // Read with -1 as the default, so the member has to be present and 0.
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

    // Sends the announcement only. The reply must carry the first file id and no upload id, since
    // no bytes are needed.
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
    // Starts from a valid call and replaces its whole query. The query is not signed, so the
    // request passes the signature check and the refusal has to be 400, not 401.
    Call call = startUploadCall("x", QStringLiteral("txt"));
    call.query = GetParam().query;
    const Reply reply = send(call);
    EXPECT_EQ(reply.status, 400) << reply.body.toStdString();
    EXPECT_FALSE(reply.json().value(QStringLiteral("msg")).toString().isEmpty());
}

// Each row is wrong in one field, with the others as the valid announcement of the one-byte
// document "x" has them. 2147483648 is one more than a signed 32-bit number can hold, and "%25%25"
// arrives as "%%", which is no Base64.
INSTANTIATE_TEST_SUITE_P(
    Queries, StartUploadCheck,
    ::testing::Values(StartRow{"md5NotHex", "md5=zz&size=1&type=txt&name=eC50eHQ="},
                      StartRow{"md5Missing", "size=1&type=txt&name=eC50eHQ="},
                      StartRow{"sizeNotANumber", "md5=9dd4e461268c8034f5c8564e155c67a6&size=ten&type=txt&name=eC50eHQ="},
                      StartRow{"sizeOf2GiB", "md5=9dd4e461268c8034f5c8564e155c67a6&size=2147483648&type=txt&name=eC50eHQ="},
                      StartRow{"typeWithSlash", "md5=9dd4e461268c8034f5c8564e155c67a6&size=1&type=a/b&name=eC50eHQ="},
                      StartRow{"nameNotBase64", "md5=9dd4e461268c8034f5c8564e155c67a6&size=1&type=txt&name=%25%25"}),
    [](const auto& info) { return std::string(info.param.name); });

// One way to get the first block wrong. The change is applied before signing, so even a changed
// content type is signed correctly and the refusal concerns the block itself.
struct BlockRow
{
    const char* name;
    std::function<void(Call&)> change;
    int status = 400;  // a body longer than asked for is refused before it is read: 413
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
    // Built as the right first block and then changed by the row. At this point the service wants
    // part 1 with 4 bytes.
    Call wrong = blockCall(uploadId, 1, document.left(4));
    GetParam().change(wrong);
    const Reply refused = send(wrong);
    EXPECT_EQ(refused.status, GetParam().status) << refused.body.toStdString();
    EXPECT_FALSE(refused.json().value(QStringLiteral("msg")).toString().isEmpty());

    // Had the refused block been counted or stored, this one would be out of turn or currentsize
    // would not be 4.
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
        BlockRow{"longerThanAsked", [](Call& c) { c.body = "01234"; }, 413},
        BlockRow{"notSentAsText", [](Call& c) { c.contentType = "application/octet-stream"; }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ConvdTest, BlockBeyondTheAnnouncedSizeIsRefused)
{
    const QByteArray document = "abc";
    const QString uploadId = send(startUploadCall(document, QStringLiteral("txt"))).json()
                                 .value(QStringLiteral("uploadid")).toString();
    // Takes all three announced bytes, so the service now asks for 0 more. Any further body is
    // therefore longer than asked for, and the expected status is 413 as in BlockCheck.
    ASSERT_EQ(send(blockCall(uploadId, 1, document)).status, 200);
    EXPECT_EQ(send(blockCall(uploadId, 2, "d")).status, 413);
}

// A block whose connection ended before its reply was applied all the same: sent again, it
// gets the reply it would have had, however often it comes, and the upload goes on as if it
// had come once.
TEST_F(ConvdTest, BlockWhoseReplyWasLostIsAnsweredTheSameWhenSentAgain)
{
    // Faults count the block requests received, not the part numbers. Request 1 is part 1, request
    // 2 is part 2 and is cut off, 3 and 4 repeat part 2, request 5 is part 3 and is cut off, and 6
    // repeats it. Adding a block request to this test shifts the numbers.
    startService({QStringLiteral("--block-size"), QStringLiteral("4"), QStringLiteral("--fault"),
                  QStringLiteral("block:2:hangup"), QStringLiteral("--fault"), QStringLiteral("block:5:hangup")});
    const QByteArray document = "0123456789";
    const QString uploadId = send(startUploadCall(document, QStringLiteral("txt"))).json()
                                 .value(QStringLiteral("uploadid")).toString();
    ASSERT_EQ(send(blockCall(uploadId, 1, "0123")).status, 200);
    EXPECT_EQ(send(blockCall(uploadId, 2, "4567")).status, 0);  // carried out, never answered
    const Reply repeat = send(blockCall(uploadId, 2, "4567"));
    ASSERT_EQ(repeat.status, 200) << repeat.body.toStdString();
    // Compares the whole object, so the repeat must get the very reply the lost one would have
    // had: 8 bytes arrived, 2 more wanted as part 3.
    EXPECT_EQ(repeat.json(), (QJsonObject{{QStringLiteral("currentsize"), 8}, {QStringLiteral("nextsize"), 2},
                                          {QStringLiteral("nextpart"), 3}, {QStringLiteral("nextsleep"), 0}}));
    EXPECT_EQ(send(blockCall(uploadId, 2, "4567")).body, repeat.body);

    // The last block, lost and repeated when no byte is left to ask for.
    EXPECT_EQ(send(blockCall(uploadId, 3, "89")).status, 0);
    const Reply last = send(blockCall(uploadId, 3, "89"));
    ASSERT_EQ(last.status, 200) << last.body.toStdString();
    EXPECT_EQ(last.json().value(QStringLiteral("currentsize")).toInt(), 10);
    EXPECT_EQ(last.json().value(QStringLiteral("nextsize")).toInt(-1), 0);

    // The MD5 of what arrived is the announced one: no repeat was written twice.
    const Reply end = send(endCall(uploadId));
    ASSERT_EQ(end.status, 200) << end.body.toStdString();
    EXPECT_FALSE(end.json().value(QStringLiteral("fileid")).toString().isEmpty());
}

// A block sent after parts 1 and 2 of "0123456789" were applied, while the service wants the 2
// bytes of part 3.
struct RepeatRow
{
    const char* name;
    int part;
    const char* bytes;
    int status;
};

class RepeatCheck : public ConvdTest, public ::testing::WithParamInterface<RepeatRow>
{
};

// Only the block applied last, byte for byte, is taken as a repeat; anything else is refused
// and leaves the upload as it was.
TEST_P(RepeatCheck, BlockThatIsNotExactlyTheLastOneAppliedIsRefused)
{
    startService({QStringLiteral("--block-size"), QStringLiteral("4")});
    const QByteArray document = "0123456789";
    const QString uploadId = send(startUploadCall(document, QStringLiteral("txt"))).json()
                                 .value(QStringLiteral("uploadid")).toString();
    ASSERT_EQ(send(blockCall(uploadId, 1, "0123")).status, 200);
    ASSERT_EQ(send(blockCall(uploadId, 2, "4567")).status, 200);

    // The block sent here is no faithful repeat of part 2 and not part 3 either. What follows
    // shows that the upload can still be completed, so the refusal changed nothing.
    const Reply refused = send(blockCall(uploadId, GetParam().part, GetParam().bytes));
    EXPECT_EQ(refused.status, GetParam().status) << refused.body.toStdString();
    EXPECT_FALSE(refused.json().value(QStringLiteral("msg")).toString().isEmpty());

    const Reply next = send(blockCall(uploadId, 3, "89"));
    ASSERT_EQ(next.status, 200) << next.body.toStdString();
    EXPECT_EQ(next.json().value(QStringLiteral("currentsize")).toInt(), 10);
    const Reply end = send(endCall(uploadId));
    EXPECT_EQ(end.status, 200) << end.body.toStdString();
}

// The status depends on the length. Part 2 may have the 4 bytes of a repeat: other bytes of that
// length give 400, and 5 give 413. For part 1 only the 2 bytes now asked for are allowed, so "01"
// gives 400 but its own four bytes give 413.
INSTANTIATE_TEST_SUITE_P(
    Repeats, RepeatCheck,
    ::testing::Values(RepeatRow{"otherBytes", 2, "4568", 400},
                      RepeatRow{"shorter", 2, "456", 400},
                      RepeatRow{"longer", 2, "45678", 413},
                      RepeatRow{"olderPartTheLengthOfTheNext", 1, "01", 400},
                      RepeatRow{"olderPartItsOwnLength", 1, "0123", 413},
                      RepeatRow{"laterPart", 4, "89", 400}),
    [](const auto& info) { return std::string(info.param.name); });

QByteArray randomBytes(int size, quint32 seed)
{
    QByteArray bytes(size, Qt::Uninitialized);
    QRandomGenerator generator(seed);
    generator.fillRange(reinterpret_cast<quint32*>(bytes.data()), size / 4);
    return bytes;
}

// Blocks are answered before they are on disk; what is stored at the end is still the
// document, byte for byte.
TEST_F(ConvdTest, BlocksWrittenBehindTheirRepliesMakeTheExactDocument)
{
    startService({QStringLiteral("--block-size"), QStringLiteral("65536")});
    // Sixteen full blocks and a last one of 777 bytes, 1049353 bytes in all. Filled from a random
    // generator, the blocks differ, so one that was lost, doubled or swapped changes the digest.
    const QByteArray document = randomBytes(16 * 65536 + 777, 1818);
    const QString fileId = upload(document, QStringLiteral("bin"));
    ASSERT_FALSE(fileId.isEmpty());

    // Looks in the store itself for files with exactly the document's size. There must be one: a
    // shorter file would mean a missing block, and a second match a leftover copy.
    QStringList stored;
    for (const QString& store : storeDirectories()) {
        QDirIterator files(QDir(m_temporary.path()).filePath(store), QDir::Files, QDirIterator::Subdirectories);
        while (files.hasNext()) {
            const QString file = files.next();
            if (QFileInfo(file).size() == document.size())
                stored.append(file);
        }
    }
    ASSERT_EQ(stored.size(), 1) << stored.join(QLatin1Char(' ')).toStdString();
    // Another program reads the file from disk, so the check rests neither on the service's own
    // digest nor on its download path.
    QProcess md5sum;
    md5sum.start(QStringLiteral("md5sum"), {stored.first()});
    ASSERT_TRUE(md5sum.waitForFinished(processTimeoutMs));
    // The tool prints the 32 letters of the digest first, then the file's name.
    EXPECT_EQ(md5sum.readAllStandardOutput().left(32), md5Hex(document));
}

#if !defined(Q_OS_WIN)
// How many blocks the upload has decides where the failing one stands: with 2 it is the last, with
// 5 others still follow it.
struct WriteFailureRow
{
    const char* name;
    int blocks;  // of 64 KiB; the file may hold 80 KiB
};

class WriteFailureCheck : public ConvdTest, public ::testing::WithParamInterface<WriteFailureRow>
{
};

// The service's files may not grow past 80 KiB (and going past fails the write instead of
// ending the process): a block that cannot be written fails the upload at its end at the
// latest, the upload is dropped and its file is gone.
TEST_P(WriteFailureCheck, BlockThatCouldNotBeWrittenFailsTheUploadAtItsEnd)
{
    // The shell gets the service's path as $0 and its arguments as $@. The ignored signal and the
    // limit both survive exec. Because exec puts the service in the shell's own process, the
    // request to stop and the exit status later concern the service and not a shell around it.
    startService({QStringLiteral("--block-size"), QStringLiteral("65536")}, {},
                 {QStringLiteral("/bin/sh"), QStringLiteral("-c"),
                  QStringLiteral("trap '' XFSZ; ulimit -f 80; exec \"$0\" \"$@\"")});
    // The last block is 1000 bytes short. For 2 blocks this makes 130072 bytes: the first 65536
    // fit into the 81920 allowed, the rest does not.
    const QByteArray document = randomBytes(GetParam().blocks * 65536 - 1000, 2929);
    const QString uploadId = send(startUploadCall(document, QStringLiteral("bin"))).json()
                                 .value(QStringLiteral("uploadid")).toString();
    ASSERT_FALSE(uploadId.isEmpty());
    for (int part = 1; part <= GetParam().blocks; ++part) {
        const Reply reply = send(blockCall(uploadId, part, document.mid((part - 1) * 65536, 65536)));
        // Blocks are answered before they are written, so when a failure shows depends on timing.
        // A later block may already be refused with 500, and then the test stops sending. If every
        // block was answered with 200, the end call has to report the failure.
        if (reply.status == 500) {
            EXPECT_EQ(reply.json().value(QStringLiteral("msg")).toString(),
                      QStringLiteral("the service cannot store the upload"));
            break;
        }
        ASSERT_EQ(reply.status, 200) << reply.body.toStdString();
    }
    const Reply end = send(endCall(uploadId));
    EXPECT_EQ(end.status, 500) << end.body.toStdString();
    EXPECT_EQ(end.json().value(QStringLiteral("msg")).toString(),
              QStringLiteral("the service could not store a block of the upload"));
    // The first end call dropped the upload, so a second one finds nothing, and no partial file
    // remains in the store.
    EXPECT_EQ(send(endCall(uploadId)).status, 404);
    EXPECT_EQ(storedFiles(), 0);
}

INSTANTIATE_TEST_SUITE_P(WriteFailures, WriteFailureCheck,
                         ::testing::Values(WriteFailureRow{"lastBlock", 2}, WriteFailureRow{"blockInTheMiddle", 5}),
                         [](const auto& info) { return std::string(info.param.name); });
#endif

// --- blocks that wait for the disk -----------------------------------------------------------

// An upload of "0123456789" in blocks of 4 whose first block takes long to write: its
// second block is sent on a connection of its own and waits for that write.
class WaitingBlockTest : public ConvdTest
{
public:
    // Has to be longer than everything the tests do while the second block waits, and shorter than
    // the 30 seconds a client waits for a reply.
    static constexpr int slowWriteMs = 5000;

    void startWithASlowFirstBlock()
    {
        // Only the first block request the service receives is slowed down. Blocks that other
        // requests send later, even of another upload, are written at normal speed.
        startService({QStringLiteral("--block-size"), QStringLiteral("4"), QStringLiteral("--fault"),
                      QStringLiteral("block:1:slowwrite=%1").arg(slowWriteMs)});
        m_uploadId = send(startUploadCall(m_document, QStringLiteral("txt"))).json()
                         .value(QStringLiteral("uploadid")).toString();
        ASSERT_FALSE(m_uploadId.isEmpty());
        // Answered at once although its write is still going on. The second block is the one that
        // has to wait for that write.
        ASSERT_EQ(send(blockCall(m_uploadId, 1, "0123")).status, 200);
        const int port = m_service->port();
        // Forced onto a thread of its own; a deferred call would not be sent before somebody asked
        // for the result. Port and id are copied and the client is a separate one, so this thread
        // touches nothing of the fixture while the test goes on sending.
        m_secondBlock = std::async(std::launch::async, [port, uploadId = m_uploadId] {
            httplib::Client client("127.0.0.1", port);
            client.set_read_timeout(30, 0);
            return sendOn(client, blockCall(uploadId, 2, "4567"));
        });
        // Time for the block to reach the service, so that what comes next comes after it.
        zntest::settle();
    }

    // Looks without waiting. The AnsweredMeanwhile tests use it to show that another reply arrived
    // while the second block was still unanswered.
    bool secondBlockAnswered() const
    {
        return m_secondBlock.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
    }

    const QByteArray m_document = "0123456789";
    QString m_uploadId;
    // A future from std::async waits for its thread when it is destroyed, so the fixture cannot go
    // away while the second block is still being sent.
    std::future<Reply> m_secondBlock;
};

// A request to send while a block waits. It gets the fixture as an argument, so that it can send
// with the fixture's client.
struct AnsweredMeanwhileRow
{
    const char* name;
    std::function<Reply(ConvdTest&)> request;
    int status;
};

class AnsweredMeanwhileCheck : public WaitingBlockTest, public ::testing::WithParamInterface<AnsweredMeanwhileRow>
{
};

// While a block waits for the disk, the service answers the other clients; the block is
// then answered as it would have been, and the upload ends with the exact document.
TEST_P(AnsweredMeanwhileCheck, RequestOfAnotherConnectionIsAnsweredWhileABlockWaitsForTheDisk)
{
    startWithASlowFirstBlock();
    const Reply other = GetParam().request(*this);
    EXPECT_EQ(other.status, GetParam().status) << other.body.toStdString();
    // This gives the check above its meaning: the other request was answered during the slow
    // write, not after it.
    EXPECT_FALSE(secondBlockAnswered());

    // Beside the waiting one, a block of the same upload would be a third in memory.
    EXPECT_EQ(send(blockCall(m_uploadId, 3, "89")).status, 409);
    EXPECT_FALSE(secondBlockAnswered());

    const Reply second = m_secondBlock.get();
    ASSERT_EQ(second.status, 200) << second.body.toStdString();
    EXPECT_EQ(second.json(), (QJsonObject{{QStringLiteral("currentsize"), 8}, {QStringLiteral("nextsize"), 2},
                                          {QStringLiteral("nextpart"), 3}, {QStringLiteral("nextsleep"), 0}}));
    ASSERT_EQ(send(blockCall(m_uploadId, 3, "89")).status, 200);
    const Reply end = send(endCall(m_uploadId));
    ASSERT_EQ(end.status, 200) << end.body.toStdString();
    EXPECT_FALSE(end.json().value(QStringLiteral("fileid")).toString().isEmpty());
}

// An unknown job's 404 is answer enough for the query row; what counts is that it comes in time.
// The last row opens an upload and sends a block, which shows that waiting is a matter of one
// upload and not of the service's blocks as a whole.
INSTANTIATE_TEST_SUITE_P(
    OtherRequests, AnsweredMeanwhileCheck,
    ::testing::Values(
        AnsweredMeanwhileRow{"startOfAnotherUpload",
                             [](ConvdTest& test) { return test.send(ConvdTest::startUploadCall("other", QStringLiteral("txt"))); },
                             200},
        AnsweredMeanwhileRow{"query",
                             [](ConvdTest& test) { return test.send(ConvdTest::getCall("/api/v5/query/Jnone")); }, 404},
        AnsweredMeanwhileRow{"blockOfAnotherUpload",
                             [](ConvdTest& test) {
                                 // The document is longer than one block of 4, so "abcd" is
                                 // exactly the first block asked for.
                                 const QString other = test.send(ConvdTest::startUploadCall("abcdef", QStringLiteral("txt")))
                                                           .json().value(QStringLiteral("uploadid")).toString();
                                 return test.send(ConvdTest::blockCall(other, 1, "abcd"));
                             },
                             200}),
    [](const auto& info) { return std::string(info.param.name); });

// A way to end an upload under a waiting block. The row builds the call from the upload's id,
// which exists only once the test runs.
struct EndedMeanwhileRow
{
    const char* name;
    std::function<Call(const QString& uploadId)> ending;
    int status;
};

class EndedMeanwhileCheck : public WaitingBlockTest, public ::testing::WithParamInterface<EndedMeanwhileRow>
{
};

// An upload that ends while its block waits leaves the block nothing to be part of.
TEST_P(EndedMeanwhileCheck, BlockOfAnUploadThatEndedWhileItWaitedIsNotFound)
{
    startWithASlowFirstBlock();
    const Reply ended = send(GetParam().ending(m_uploadId));
    EXPECT_EQ(ended.status, GetParam().status) << ended.body.toStdString();
    // The waiting block must get an answer too, and it is 404 because its upload no longer exists.
    // Nothing of that upload may be left in the store afterwards.
    const Reply second = m_secondBlock.get();
    EXPECT_EQ(second.status, 404) << second.body.toStdString();
    EXPECT_EQ(send(endCall(m_uploadId)).status, 404);
    EXPECT_EQ(storedFiles(), 0);
}

// The second row is an ordinary end call that comes too early: ten bytes were announced and only
// the first block was taken. It is refused with 400, and that refusal drops the upload as well.
INSTANTIATE_TEST_SUITE_P(
    Endings, EndedMeanwhileCheck,
    ::testing::Values(EndedMeanwhileRow{"cancelled",
                                        [](const QString& uploadId) {
                                            Call call = ConvdTest::endCall(uploadId);
                                            call.method = "DELETE";
                                            return call;
                                        },
                                        200},
                      EndedMeanwhileRow{"endedShort", [](const QString& uploadId) { return ConvdTest::endCall(uploadId); },
                                        400}),
    [](const auto& info) { return std::string(info.param.name); });

// A stop does not wait for the block's turn: its connection is let go and the service ends
// cleanly, its files gone.
TEST_F(WaitingBlockTest, ServiceStopsWhileABlockWaits)
{
    startWithASlowFirstBlock();
    const QByteArray output = m_service->stopAndCollectOutput();
    EXPECT_TRUE(m_service->stoppedCleanly()) << output.toStdString();
    // Only checks that the sending thread is released. What reply it got, if any, is not asked,
    // since the connection may simply have been closed.
    EXPECT_EQ(m_secondBlock.wait_for(std::chrono::seconds(processTimeoutMs / 1000)), std::future_status::ready);
    EXPECT_TRUE(storeDirectories().isEmpty());
}

// The start announces the size and MD5 of one document while the blocks carry another, or too
// little of the same one.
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
    // Every block is accepted on its own, because its length and number are right. The difference
    // can show only at the end, when the whole is compared with the announcement.
    for (int part = 1; part <= GetParam().blocksSent; ++part)
        ASSERT_EQ(send(blockCall(uploadId, part, sent.mid((part - 1) * 4, 4))).status, 200);

    const Reply end = send(endCall(uploadId));
    EXPECT_EQ(end.status, 400) << end.body.toStdString();
    EXPECT_FALSE(end.json().value(QStringLiteral("msg")).toString().isEmpty());
    // A refused end is final: the upload is gone and cannot be completed with another block.
    EXPECT_EQ(send(endCall(uploadId)).status, 404);
}

// The first two rows send ten bytes with one wrong, in the last and in the first block, so only
// the digest can tell. The third sends 8 of 10 bytes, so the size is wrong.
INSTANTIATE_TEST_SUITE_P(Ends, EndCheck,
                         ::testing::Values(EndRow{"otherBytesOfTheSameSize", "0123456789", "0123456780", 3},
                                           EndRow{"otherFirstBlock", "0123456789", "x123456789", 3},
                                           EndRow{"lastBlockMissing", "0123456789", "0123456789", 2}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ConvdTest, CancelledUploadTakesNoMoreBlocks)
{
    const QString uploadId = send(startUploadCall("to be cancelled", QStringLiteral("txt"))).json()
                                 .value(QStringLiteral("uploadid")).toString();
    // The end call with another method. Its path and empty body are the same, so the method alone
    // decides between finishing and cancelling.
    Call cancel = endCall(uploadId);
    cancel.method = "DELETE";
    EXPECT_EQ(send(cancel).status, 200);
    EXPECT_EQ(send(blockCall(uploadId, 1, "to be cancelled")).status, 404);
    // A second cancel finds nothing, like any request for an upload that is gone.
    EXPECT_EQ(send(cancel).status, 404);
}

TEST_F(ConvdTest, EmptyDocumentNeedsNoBlock)
{
    const QJsonObject start = send(startUploadCall(QByteArray(), QStringLiteral("txt"))).json();
    // An upload is opened all the same, but it asks for 0 bytes at once, so the end call can
    // follow directly.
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
    // The announcement itself is complete, so the 400 is about the service having been started
    // without a cloud directory.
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
    // In the cloud directory a document is named by its MD5 and type, such as "<md5>.txt"; the
    // request below names it only by these and its size.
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
    // Converting the file proves that the returned id stands for a document the service can really
    // use.
    const QString jobId = send(commitCall(fileId, QStringLiteral("txt"))).json().value(QStringLiteral("jobid")).toString();
    EXPECT_EQ(waitForJob(jobId).value(QStringLiteral("result")).toObject().value(QStringLiteral("result_code")).toInt(-1), 0);

    // The same request with the digest of other content, for which the directory holds no file:
    // 404, where a service without cloud storage answers 400.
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
    // Documents are byte arrays because a row may hold bytes that are no text, even a NUL at the
    // start.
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
    // Prints the whole result on failure, so the job's own message shows why there was no output
    // to compare.
    ASSERT_EQ(conversion.result.value(QStringLiteral("result_code")).toInt(-1), 0)
        << QJsonDocument(conversion.result).toJson().toStdString();
    EXPECT_EQ(conversion.output.toStdString(), GetParam().expected.toStdString());
}

// The fixed frame of a page without a heading: its title is then "Document". Only the part between
// start and end depends on the text.
const QByteArray htmlStart = "<!DOCTYPE html>\n<html>\n<head>\n<meta charset=\"utf-8\" />\n"
                             "<title>Document</title>\n</head>\n<body>\n";
const QByteArray htmlEnd = "</body>\n</html>\n";

// The text rows show what has to be escaped and that tabs and line ends stay as they are. The
// binary row gives its length explicitly, because its first byte is a NUL at which a C string
// would end.
INSTANTIATE_TEST_SUITE_P(
    Formats, ConversionCheck,
    ::testing::Values(
        ConversionRow{"textToHtmlEscapesMarkup", "txt", "html", "a < b && c > \"d\" 'e'\n\tindented\n",
                      htmlStart + "<pre>a &lt; b &amp;&amp; c &gt; &quot;d&quot; &#39;e&#39;\n\tindented\n</pre>\n" + htmlEnd},
        ConversionRow{"textToHtmlKeepsUtf8", "txt", "html", "Grüße, 東京\n",
                      htmlStart + "<pre>Grüße, 東京\n</pre>\n" + htmlEnd},
        ConversionRow{"emptyTextToHtml", "txt", "html", "", htmlStart + "<pre></pre>\n" + htmlEnd},
        ConversionRow{"sameFormatIsACopy", "bin", "bin", QByteArray("\x00\x01 binary \xff bytes\r\n", 18),
                      QByteArray("\x00\x01 binary \xff bytes\r\n", 18)}),
    [](const auto& info) { return std::string(info.param.name); });

// Whatever the pair, a document whose bytes contradict its type is refused before any
// converter reads it, in words that name both.
class MismatchCheck : public ConvdTest, public ::testing::WithParamInterface<zntest::MismatchedDocument>
{
};

TEST_P(MismatchCheck, DocumentWhoseBytesContradictItsTypeIsRefused)
{
    // The target is PDF for every document, since the refusal depends on the document's type and
    // bytes alone.
    const Conversion conversion = convert(GetParam().bytes, QString::fromLatin1(GetParam().suffix), QStringLiteral("pdf"));
    EXPECT_EQ(conversion.result.value(QStringLiteral("result_code")).toInt(), 1);
    EXPECT_EQ(conversion.result.value(QStringLiteral("err_code")).toString(), QStringLiteral("unsupported"));
    const QString message = conversion.result.value(QStringLiteral("msg")).toString();
    EXPECT_TRUE(message.endsWith(QStringLiteral("the document is ") + zntest::mismatchText(GetParam())))
        << message.toStdString();
}

INSTANTIATE_TEST_SUITE_P(Documents, MismatchCheck, ::testing::ValuesIn(zntest::mismatchedDocuments()),
                         zntest::RowName());

// An HTML result read back with an XML reader: each element's path from <html> ("body/ul/li")
// with the text it holds, and each attribute as "path@name" with its value.
QMultiMap<QString, QString> readHtml(const QByteArray& html, QString* error)
{
    // Keeps two stacks. path holds the names of the open elements below <html>, texts one entry
    // for each open element including <html>. Elements are recorded when they close and attributes
    // when their element opens. "<ul><li>one</li></ul>" in a body gives "body/ul/li" with "one",
    // then "body/ul" with "one".
    QMultiMap<QString, QString> found;
    QXmlStreamReader reader(html);
    QStringList path;
    QList<QString> texts;
    while (!reader.atEnd()) {
        switch (reader.readNext()) {
        case QXmlStreamReader::StartElement:
            if (reader.name() != QLatin1String("html"))
                path.append(reader.name().toString());
            texts.append(QString());
            for (const QXmlStreamAttribute& attribute : reader.attributes())
                found.insert(path.join(QLatin1Char('/')) + QLatin1Char('@') + attribute.name().toString(),
                             attribute.value().toString());
            break;
        case QXmlStreamReader::Characters:
            // Text is added to every open element, so a parent's text contains that of its
            // children: <strong>bold <em>both</em> bold</strong> reads as "bold both bold" for the
            // outer element.
            for (QString& text : texts)
                text += reader.text();
            break;
        case QXmlStreamReader::EndElement:
            // The path still includes the closing element here, which is why the name is removed
            // only afterwards. Runs of spaces and line ends become single spaces, so expected
            // texts do not depend on the page's layout.
            found.insert(path.join(QLatin1Char('/')), texts.takeLast().simplified());
            // <html> was never put into the path, so the path is empty when it closes.
            if (!path.isEmpty())
                path.removeLast();
            break;
        default:
            break;
        }
    }
    // Reading stops at the first place that is not well formed. What was found up to there is
    // returned, but callers check the error first.
    if (reader.hasError())
        *error = reader.errorString();
    return found;
}

struct MarkdownRow
{
    const char* name;
    QByteArray markdown;
    QList<QPair<QString, QStringList>> expected;  // path, the texts or values of every match
};

class MarkdownCheck : public ConvdTest, public ::testing::WithParamInterface<MarkdownRow>
{
};

TEST_P(MarkdownCheck, MarkdownBecomesACompleteWellFormedPage)
{
    // The page is compared by structure and not byte by byte: it has to start with the fixed head,
    // parse as XML and contain the expected elements.
    const Conversion conversion = convert(GetParam().markdown, QStringLiteral("md"), QStringLiteral("html"));
    ASSERT_EQ(conversion.result.value(QStringLiteral("result_code")).toInt(-1), 0);
    EXPECT_TRUE(conversion.output.startsWith("<!DOCTYPE html>\n<html>\n<head>\n<meta charset=\"utf-8\" />\n"));
    QString error;
    const QMultiMap<QString, QString> html = readHtml(conversion.output, &error);
    ASSERT_TRUE(error.isEmpty()) << error.toStdString() << "\n" << conversion.output.toStdString();
    for (const auto& [path, values] : GetParam().expected) {
        // A path that does not occur gives an empty list, so a row can demand that an element is
        // absent by expecting no values.
        QStringList actual = html.values(path);
        std::reverse(actual.begin(), actual.end());  // QMultiMap gives the latest first
        EXPECT_EQ(actual, values) << path.toStdString() << " in\n" << conversion.output.toStdString();
    }
}

// Rows name only the paths they are about. In the table only the second column's line ends in a
// colon, so a single align attribute is expected; in the task list only the ticked box has a
// checked attribute. Empty lists stand for elements that must not appear, such as a script.
INSTANTIATE_TEST_SUITE_P(
    Kinds, MarkdownCheck,
    ::testing::Values(
        MarkdownRow{"titleFromTheFirstHeading", "Intro text\n\n## Grüße & `code`\n\n# Later\n",
                    {{"head/title", {"Grüße & code"}}, {"body/h2", {"Grüße & code"}}, {"body/h1", {"Later"}}}},
        MarkdownRow{"titleWithoutHeading", "just text\n", {{"head/title", {"Document"}}, {"body/p", {"just text"}}}},
        MarkdownRow{"bulletList", "- one\n- two\n", {{"body/ul/li", {"one", "two"}}}},
        MarkdownRow{"orderedList", "1. first\n2. second\n", {{"body/ol/li", {"first", "second"}}}},
        MarkdownRow{"nestedList", "- outer\n  - inner\n", {{"body/ul/li/ul/li", {"inner"}}}},
        MarkdownRow{"table", "| Name | Value |\n|------|------:|\n| a | 1 |\n| b | 2 |\n",
                    {{"body/table/thead/tr/th", {"Name", "Value"}},
                     {"body/table/tbody/tr/td", {"a", "1", "b", "2"}},
                     {"body/table/thead/tr/th@align", {"right"}}}},
        MarkdownRow{"strikethrough", "keep ~~drop~~ keep\n", {{"body/p/del", {"drop"}}}},
        MarkdownRow{"autolink", "see https://example.com/a?b=1 now\n",
                    {{"body/p/a", {"https://example.com/a?b=1"}}, {"body/p/a@href", {"https://example.com/a?b=1"}}}},
        MarkdownRow{"taskList", "- [x] done\n- [ ] open\n",
                    {{"body/ul/li", {"done", "open"}},
                     {"body/ul/li/input@type", {"checkbox", "checkbox"}},
                     {"body/ul/li/input@checked", {""}}}},
        MarkdownRow{"link", "[the site](http://a.example/x)\n",
                    {{"body/p/a", {"the site"}}, {"body/p/a@href", {"http://a.example/x"}}}},
        MarkdownRow{"blockQuote", "> quoted\n", {{"body/blockquote/p", {"quoted"}}}},
        MarkdownRow{"image", "![a cat](cat.png)\n", {{"body/p/img@src", {"cat.png"}}, {"body/p/img@alt", {"a cat"}}}},
        MarkdownRow{"rule", "above\n\n---\n\nbelow\n", {{"body/hr", {""}}, {"body/p", {"above", "below"}}}},
        MarkdownRow{"fencedCodeStaysAsItStands", "```sh\nmake a <b> *c* &amp;\n\n# no heading\n```\n",
                    {{"body/pre/code", {"make a <b> *c* &amp; # no heading"}}, {"body/h1", {}}}},
        MarkdownRow{"entitiesAreDecodedOnce", "Fish &amp; chips & more\n", {{"body/p", {"Fish & chips & more"}}}},
        MarkdownRow{"nestedEmphasis", "**bold *both* bold**\n",
                    {{"body/p/strong", {"bold both bold"}}, {"body/p/strong/em", {"both"}}}},
        MarkdownRow{"rawHtmlIsLeftOut", "<script>alert(1)</script>\n\nsafe <b onclick=\"x()\">text</b>\n",
                    {{"body/script", {}}, {"body/p/b", {}}, {"body/p", {"safe text"}}}}),
    [](const auto& info) { return std::string(info.param.name); });

// One text in one encoding, with the words the service's log uses for it. The expected text is the
// same kind of string whatever the bytes were.
struct EncodingRow
{
    const char* name;
    QByteArray document;
    QString text;
    const char* logged;  // how the job's log line names the encoding
};

class EncodingCheck : public ConvdTest, public ::testing::WithParamInterface<EncodingRow>
{
};

QByteArray utf16(const QString& text, QSysInfo::Endian order)
{
    // Writes the byte order mark and then each 16-bit unit in the chosen order. 'G', 0x0047,
    // becomes 47 00 in little endian and 00 47 in big endian. Callers cut off the first two bytes
    // to get the text without its mark.
    QByteArray bytes = order == QSysInfo::LittleEndian ? QByteArray("\xFF\xFE") : QByteArray("\xFE\xFF");
    for (const QChar c : text) {
        const char high = static_cast<char>(c.unicode() >> 8);
        const char low = static_cast<char>(c.unicode() & 0xff);
        bytes.append(order == QSysInfo::LittleEndian ? low : high).append(order == QSysInfo::LittleEndian ? high : low);
    }
    return bytes;
}

TEST_P(EncodingCheck, TextIsDecodedAsItsEncodingSaysAndTheLogTellsWhich)
{
    const Conversion conversion = convert(GetParam().document, QStringLiteral("txt"), QStringLiteral("html"));
    ASSERT_EQ(conversion.result.value(QStringLiteral("result_code")).toInt(-1), 0);
    QString error;
    const QMultiMap<QString, QString> html = readHtml(conversion.output, &error);
    ASSERT_TRUE(error.isEmpty()) << error.toStdString();
    // Asks for exactly one <pre> element with exactly this text, so a character decoded wrongly or
    // a mark left in front fails the row.
    EXPECT_EQ(html.values(QStringLiteral("body/pre")), QStringList{GetParam().text});
    // The log is complete only after the service has ended, so the test stops it here; TearDown
    // stops it again without harm.
    const QByteArray log = m_service->stopAndCollectOutput();
    EXPECT_TRUE(log.contains(conversion.jobId.toUtf8() + " txt to html: done in "));
    EXPECT_TRUE(log.contains(QByteArray("text read as ") + GetParam().logged)) << log.toStdString();
}

// "UTF-8\n" includes the line end, because "UTF-8" alone would also match the line of the row with
// a mark. The last row ends in 0xC3, the start of a two-byte character without its second byte.
// The text is then no UTF-8, and C3 BC C3 reads as "Ã¼Ã" in Windows-1252.
INSTANTIATE_TEST_SUITE_P(
    Encodings, EncodingCheck,
    ::testing::Values(
        EncodingRow{"utf8", "Grüße 東京", QStringLiteral("Grüße 東京"), "UTF-8\n"},
        EncodingRow{"utf8WithMark", "\xEF\xBB\xBFGrüße", QStringLiteral("Grüße"), "UTF-8 (with a byte order mark)"},
        EncodingRow{"utf16LittleEndian", utf16(QStringLiteral("Grüße 東京"), QSysInfo::LittleEndian),
                    QStringLiteral("Grüße 東京"), "UTF-16LE (with a byte order mark)"},
        EncodingRow{"utf16BigEndian", utf16(QStringLiteral("Grüße 東京"), QSysInfo::BigEndian),
                    QStringLiteral("Grüße 東京"), "UTF-16BE (with a byte order mark)"},
        // Without a mark, the NUL in every other byte says so.
        EncodingRow{"utf16LittleEndianWithoutMark", utf16(QStringLiteral("Grüße 東京"), QSysInfo::LittleEndian).mid(2),
                    QStringLiteral("Grüße 東京"), "UTF-16LE (without a byte order mark)"},
        EncodingRow{"utf16BigEndianWithoutMark", utf16(QStringLiteral("Grüße 東京"), QSysInfo::BigEndian).mid(2),
                    QStringLiteral("Grüße 東京"), "UTF-16BE (without a byte order mark)"},
        EncodingRow{"windows1252", "Gr\xFC\xDF" "e \x80 \x93q\x94", QStringLiteral("Grüße € “q”"), "Windows-1252"},
        EncodingRow{"utf8CutShortIsNotUtf8", "Gr\xC3\xBC\xC3", QStringLiteral("GrÃ¼Ã"), "Windows-1252"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ConvdTest, CsvBecomesOneObjectPerRecordKeyedByTheHeader)
{
    // The header has an empty name and three equal ones. The empty third column is keyed "3". The
    // repeated "name" becomes "name_2" and then "name_4", since "name_3" is a column's own name.
    // The blank line makes no record, Bob's missing fields are empty, and Cy's seventh field gets
    // the key "7".
    const QByteArray table = "name,quote,,name,name_3,name\r\n"
                             "Ada,\"says \"\"hi\"\", twice\",x,first,y,z\r\n"
                             "\n"
                             "Bob,\"two\nlines\"\n"
                             "Cy,a,b,c,d,e,extra\n";
    const Conversion conversion = convert(table, QStringLiteral("csv"), QStringLiteral("json"));
    ASSERT_EQ(conversion.result.value(QStringLiteral("result_code")).toInt(-1), 0);
    QJsonParseError error;
    const QJsonDocument json = QJsonDocument::fromJson(conversion.output, &error);
    ASSERT_EQ(error.error, QJsonParseError::NoError) << conversion.output.toStdString();
    const QJsonArray expected{
        QJsonObject{{"name", "Ada"}, {"quote", "says \"hi\", twice"}, {"3", "x"}, {"name_2", "first"},
                    {"name_3", "y"}, {"name_4", "z"}},
        QJsonObject{{"name", "Bob"}, {"quote", "two\nlines"}, {"3", ""}, {"name_2", ""}, {"name_3", ""},
                    {"name_4", ""}},
        QJsonObject{{"name", "Cy"}, {"quote", "a"}, {"3", "b"}, {"name_2", "c"}, {"name_3", "d"}, {"name_4", "e"},
                    {"7", "extra"}},
    };
    // Qt compares objects by key and value regardless of order, so the order of the members has to
    // be checked in the text itself, as below.
    EXPECT_EQ(json.array(), expected) << conversion.output.toStdString();
    // Members keep the column order of the table.
    EXPECT_LT(conversion.output.indexOf("\"quote\""), conversion.output.indexOf("\"3\""));
}

// A table whose conversion must fail, with the job's error code and a part of its message.
struct CsvFailureRow
{
    const char* name;
    QByteArray table;
    const char* errorCode;
    const char* message;  // a part of the job's "msg"
};

class CsvFailureCheck : public ConvdTest, public ::testing::WithParamInterface<CsvFailureRow>
{
};

TEST_P(CsvFailureCheck, BrokenOrOversizedTableFailsTheJobAndSaysWhy)
{
    const Conversion conversion = convert(GetParam().table, QStringLiteral("csv"), QStringLiteral("json"));
    EXPECT_EQ(conversion.result.value(QStringLiteral("result_code")).toInt(), 1);
    EXPECT_EQ(conversion.result.value(QStringLiteral("err_code")).toString(), QLatin1String(GetParam().errorCode));
    EXPECT_TRUE(conversion.result.value(QStringLiteral("msg")).toString().contains(QLatin1String(GetParam().message)))
        << conversion.result.value(QStringLiteral("msg")).toString().toStdString();
    // A failed job must offer no download, not even of what was written before the failure.
    EXPECT_FALSE(conversion.result.contains(QStringLiteral("result_files")));
}

QByteArray wideTable(int columns, int rows, int nameLength)
{
    // Makes a header of numbered columns and rows of empty fields. Names are filled with 'n' from
    // the left, so column 7 at a length of 3 is "nn7"; a number longer than that stays whole. A
    // row of columns - 1 commas has columns fields.
    QByteArrayList names;
    for (int column = 0; column < columns; ++column)
        names.append(QByteArray::number(column).rightJustified(nameLength, 'n'));
    QByteArray table = names.join(',') + '\n';
    for (int row = 0; row < rows; ++row)
        table += QByteArray(columns - 1, ',') + '\n';
    return table;
}

// The last table has 500 names of 40 letters. Header and 100 rows make 20500 + 50000 = 70500
// bytes, twenty times which is 1410000. Written as JSON, the names alone take 500 * 100 * 40 =
// 2000000.
INSTANTIATE_TEST_SUITE_P(
    Tables, CsvFailureCheck,
    ::testing::Values(
        CsvFailureRow{"unclosedQuote", "a,b\n1,2\n3,\"open\n4,5\n", "conversion_failed",
                      "the quoted field of the record on line 3 is never closed"},
        CsvFailureRow{"tooManyColumns", wideTable(10001, 0, 1), "conversion_failed", "more than 10000 columns"},
        // Each empty field of 500 columns becomes a 40-letter name: far more than 20 times the input.
        CsvFailureRow{"resultTooLarge", wideTable(500, 100, 40), "too_large", "larger than"}),
    [](const auto& info) { return std::string(info.param.name); });

// --- PDF, read back with poppler's tools ------------------------------------------------------

struct ToolRun
{
    // Stays false when the tool is not installed, does not finish in time or ends with another
    // status than 0.
    bool ran = false;
    QString output;
};

ToolRun runTool(const QString& name, const QStringList& arguments)
{
    // Runs a tool that writes to its standard output and waits for it. The program is looked up
    // first, so a missing one gives an empty run and not a failed start.
    ToolRun run;
    const QString program = QStandardPaths::findExecutable(name);
    if (program.isEmpty())
        return run;
    QProcess process;
    process.start(program, arguments);
    run.ran = process.waitForFinished(processTimeoutMs) && process.exitCode() == 0;
    run.output = QString::fromUtf8(process.readAllStandardOutput());
    return run;
}

class PdfTest : public ConvdTest
{
protected:
    void SetUp() override
    {
        if (QStandardPaths::findExecutable(QStringLiteral("pdftotext")).isEmpty())
            GTEST_SKIP() << "poppler-utils is not installed";
        ConvdTest::SetUp();
        ASSERT_TRUE(m_files.isValid());
    }

    // Converts and keeps the PDF in a file for the tools; empty when the job failed.
    QString convertToPdf(const QByteArray& document, const QString& type)
    {
        // A failed conversion is recorded as a test failure here, and callers stop on the empty
        // path. The first bytes are looked at too, because a result that is no PDF would only
        // confuse the tools.
        const Conversion conversion = convert(document, type, QStringLiteral("pdf"));
        EXPECT_EQ(conversion.result.value(QStringLiteral("result_code")).toInt(-1), 0)
            << QJsonDocument(conversion.result).toJson().toStdString();
        if (!conversion.output.startsWith("%PDF-"))
            return QString();
        // Numbered, so that several PDFs made in one test do not overwrite each other.
        const QString path = m_files.filePath(QStringLiteral("result%1.pdf").arg(++m_count));
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly) || file.write(conversion.output) != conversion.output.size())
            return QString();
        return path;
    }

    // The text as laid out on the pages, as a search or a copy finds it.
    static QString text(const QString& pdf)
    {
        // The last argument makes the tool write to standard output instead of a file beside the
        // PDF.
        return runTool(QStringLiteral("pdftotext"), {QStringLiteral("-layout"), QStringLiteral("-enc"),
                                                     QStringLiteral("UTF-8"), pdf, QStringLiteral("-")})
            .output;
    }

    // "name type encoding emb sub uni object ID" rows below two heading lines.
    static QStringList fontRows(const QString& pdf)
    {
        return runTool(QStringLiteral("pdffonts"), {pdf}).output.split(QLatin1Char('\n'), Qt::SkipEmptyParts).mid(2);
    }

    static int pageCount(const QString& pdf)
    {
        static const QRegularExpression pages(QStringLiteral("Pages:\\s+(\\d+)"));
        // Without a matching line the captured text is empty and the count is 0, which no test
        // takes for a valid PDF.
        return pages.match(runTool(QStringLiteral("pdfinfo"), {pdf}).output).captured(1).toInt();
    }

    QTemporaryDir m_files;
    int m_count = 0;
};

// A document with the lines that must be found again in its PDF. This shows that the glyphs lead
// back to characters, not only that something was drawn.
struct PdfRow
{
    const char* name;
    const char* type;
    QByteArray document;
    QStringList lines;  // each must come back from the PDF as a line of text
    const char* font;   // a font the PDF must use
};

class PdfCheck : public PdfTest, public ::testing::WithParamInterface<PdfRow>
{
};

TEST_P(PdfCheck, TextComesBackFromThePdfInEmbeddedFonts)
{
    const QString pdf = convertToPdf(GetParam().document, QString::fromLatin1(GetParam().type));
    ASSERT_FALSE(pdf.isEmpty());
    QStringList lines;
    // The layout mode pads with spaces to keep positions. Reduced to single spaces, a table row
    // reads as "Ada 東京" whatever the width of its columns.
    for (const QString& line : text(pdf).split(QLatin1Char('\n')))
        lines.append(line.simplified());
    for (const QString& expected : GetParam().lines)
        EXPECT_TRUE(lines.contains(expected)) << expected.toStdString() << " not in:\n"
                                              << lines.join(QLatin1Char('\n')).toStdString();

    const QStringList fonts = fontRows(pdf);
    ASSERT_FALSE(fonts.isEmpty());
    for (const QString& row : fonts) {
        const QStringList columns = row.split(QLatin1Char(' '), Qt::SkipEmptyParts);
        ASSERT_GE(columns.size(), 7) << row.toStdString();
        // Columns are counted from the right because a font's type may itself contain a space. The
        // last five are emb, sub, uni and the two numbers of the object id, so the fifth from the
        // end says whether the font is embedded.
        EXPECT_EQ(columns.at(columns.size() - 5), QStringLiteral("yes")) << "not embedded: " << row.toStdString();
    }
    EXPECT_TRUE(fonts.join(QLatin1Char('\n')).contains(QLatin1String(GetParam().font)))
        << fonts.join(QLatin1Char('\n')).toStdString();
}

// The expected font is only a part of a name, such as "CJK", since the PDF may list it with a
// prefix or a style. The rows go through scripts that no single one of these fonts is expected to
// cover.
INSTANTIATE_TEST_SUITE_P(
    Scripts, PdfCheck,
    ::testing::Values(
        PdfRow{"textLatin", "txt", "Plain (text) \\ with\ttabs\n", {"Plain (text) \\ with tabs"}, "DejaVuSansMono"},
        PdfRow{"textGreek", "txt", "Καλημέρα κόσμε\n", {"Καλημέρα κόσμε"}, "DejaVuSansMono"},
        PdfRow{"textCyrillic", "txt", "Съешь же ещё этих мягких булок\n", {"Съешь же ещё этих мягких булок"},
               "DejaVuSansMono"},
        PdfRow{"textCjk", "txt", "東京の天気\n中文测试\n", {"東京の天気", "中文测试"}, "CJK"},
        PdfRow{"textEmoji", "txt", "smile \xE2\x98\xBA sun \xE2\x98\x80\n", {"smile \u263A sun \u2600"}, "DejaVu"},
        PdfRow{"markdownListsAndTable", "md",
               "# Report Ωμέγα\n\n- first item\n- second item\n\n| Name | Город |\n|---|---|\n| Ada | 東京 |\n",
               {"Report Ωμέγα", "first item", "second item", "Name Город", "Ada 東京"}, "DejaVuSans"},
        PdfRow{"markdownCode", "md", "Run `make convert` now.\n\n```\nint main() {}\n```\n",
               {"Run make convert now.", "int main() {}"}, "DejaVuSansMono"},
        PdfRow{"markdownTaskList", "md", "- [x] done\n- [ ] open\n", {"\u2611 done", "\u2610 open"}, "DejaVuSans"},
        PdfRow{"html", "html",
               "<html><head><title>T</title></head><body><h1>Heading</h1><p>Para <b>bold</b> &amp; more</p>"
               "<ul><li>item</li></ul></body></html>",
               {"Heading", "Para bold & more", "item"}, "DejaVuSans"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(PdfTest, LongTextRunsOverPagesAndLongLinesWrap)
{
    QByteArray document;
    for (int line = 1; line <= 150; ++line)
        document += "Line " + QByteArray::number(line) + '\n';
    // A single word of 300 letters has no space to break at, so it fits the page only if the
    // wrapping also breaks inside words.
    document += QByteArray(300, 'W') + '\n';
    const QString pdf = convertToPdf(document, QStringLiteral("txt"));
    ASSERT_FALSE(pdf.isEmpty());
    EXPECT_GE(pageCount(pdf), 3);
    const QString extracted = text(pdf);
    EXPECT_TRUE(extracted.contains(QLatin1String("Line 1\n")));
    EXPECT_TRUE(extracted.contains(QLatin1String("Line 150\n")));
    // No letter was lost at the breaks, and the check below shows that they do not stand in one
    // piece.
    EXPECT_EQ(extracted.count(QLatin1Char('W')), 300);
    EXPECT_FALSE(extracted.contains(QString(300, QLatin1Char('W'))));  // the long line wrapped
}

TEST_F(PdfTest, EmptyTextBecomesOneBlankPage)
{
    const QString pdf = convertToPdf(QByteArray(), QStringLiteral("txt"));
    ASSERT_FALSE(pdf.isEmpty());
    EXPECT_EQ(pageCount(pdf), 1);
    // The tool still ends the page with a form feed. Trimming removes it, because it counts as
    // white space.
    EXPECT_TRUE(text(pdf).trimmed().isEmpty());
}

TEST_F(PdfTest, HtmlCannotPullTheServicesFilesIntoThePdf)
{
    // One red pixel as PNG.
    const QByteArray png = QByteArray::fromBase64(
        "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8DwHwAFBQIAX8jx0gAAAABJRU5ErkJggg==");
    const QString picture = m_files.filePath(QStringLiteral("local.png"));
    QFile file(picture);
    // The picture really exists and can be read, so its absence from the PDF cannot come from a
    // wrong path.
    ASSERT_TRUE(file.open(QIODevice::WriteOnly) && file.write(png) == png.size());
    file.close();
    // Names the same file twice, as a file URL and as a plain path, which an HTML reader may
    // resolve in different ways.
    const QByteArray html = "<html><body><p>before</p><img src=\"" + QUrl::fromLocalFile(picture).toEncoded()
                            + "\"><img src=\"" + QFile::encodeName(picture) + "\"><p>after</p></body></html>";
    const QString pdf = convertToPdf(html, QStringLiteral("html"));
    ASSERT_FALSE(pdf.isEmpty());
    EXPECT_TRUE(text(pdf).contains(QLatin1String("after")));
    const ToolRun images = runTool(QStringLiteral("pdfimages"), {QStringLiteral("-list"), pdf});
    ASSERT_TRUE(images.ran);
    // The tool prints two heading lines even when there is no image, so exactly two lines mean
    // none.
    EXPECT_EQ(images.output.split(QLatin1Char('\n'), Qt::SkipEmptyParts).size(), 2) << images.output.toStdString();
}

TEST_F(ConvdTest, UnknownConversionFailsAsUnsupported)
{
    // The upload and the commit are accepted; the pair of formats is refused only in the job's
    // result, which names the unknown one.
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
    // Starts from a valid commit of a file that was really uploaded, so the row's change is the
    // only reason for the refusal.
    Call call = commitCall(upload("commit me", QStringLiteral("txt")), QStringLiteral("html"));
    GetParam().change(call);
    const Reply reply = send(call);
    EXPECT_EQ(reply.status, GetParam().status) << reply.body.toStdString();
    EXPECT_FALSE(reply.json().contains(QStringLiteral("jobid")));
}

void editCommitBody(Call& call, const std::function<void(QJsonObject&)>& edit)
{
    // Takes the body apart, lets the row change it and writes it back. The signature does not
    // cover the body, so the changed commit still passes the signature check.
    QJsonObject body = QJsonDocument::fromJson(call.body).object();
    edit(body);
    call.body = QJsonDocument(body).toJson();
}

// Rows that replace "input" or "output" keep its other parts valid and leave out or change one. In
// the last row the body is still proper JSON and only the content type says otherwise. An id that
// is well formed but unknown gives 404, the incomplete commits 400.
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
    // Cancelling a job is a DELETE on its own path, so the GET call only needs another method.
    Call cancel = getCall("/api/v5/cancel/Jnone");
    cancel.method = "DELETE";
    EXPECT_EQ(send(cancel).status, 404);
}

TEST_F(ConvdTest, CancelledJobReportsItAndKeepsNoResult)
{
    const Conversion conversion = convert("cancel after the end", QStringLiteral("txt"), QStringLiteral("txt"));
    const QString resultId = conversion.result.value(QStringLiteral("result_files")).toArray().at(0).toObject()
                                 .value(QStringLiteral("fileid")).toString();
    // The job has already succeeded and its result was downloaded when the cancel comes. It still
    // turns into a cancelled job, and the same download address then gives 404.
    Call cancel = getCall("/api/v5/cancel/" + conversion.jobId.toStdString());
    cancel.method = "DELETE";
    ASSERT_EQ(send(cancel).status, 200);

    const QJsonObject result = waitForJob(conversion.jobId).value(QStringLiteral("result")).toObject();
    EXPECT_EQ(result.value(QStringLiteral("result_code")).toInt(), 1);
    EXPECT_EQ(result.value(QStringLiteral("err_code")).toString(), QStringLiteral("cancelled"));
    EXPECT_EQ(send(getCall("/api/v5/download/" + conversion.jobId.toStdString() + '/' + resultId.toStdString())).status,
              404);
}

struct CancelRow
{
    const char* name;
    const char* type;
    const char* format;
    // A document the converter needs many seconds for.
    std::function<QByteArray()> document;
};

class CancelCheck : public ConvdTest, public ::testing::WithParamInterface<CancelRow>
{
};

QByteArray repeatedLines(const QByteArray& line, int count)
{
    QByteArray text;
    text.reserve(line.size() * count);
    for (int i = 0; i < count; ++i)
        text += line;
    return text;
}

// The service has four conversion threads. Eight long conversions are cancelled; a short one
// committed right after finishes at once only if the cancelled ones have really stopped.
TEST_P(CancelCheck, CancelledConversionsStopAndFreeTheirThreads)
{
    // Each of the eight takes the room its result may need when it starts, and a cancelled
    // one gives it back once it has stopped: the store has room for them all and the short one.
    startService({QStringLiteral("--query-hold-ms"), QStringLiteral("1"), QStringLiteral("--store-capacity"),
                  QString::number(qint64(16) << 30), QStringLiteral("--address-store-share"), QStringLiteral("100")});
    const QString fileId = upload(GetParam().document(), QString::fromLatin1(GetParam().type));
    ASSERT_FALSE(fileId.isEmpty());
    QStringList jobIds;
    // Twice the number of threads, so that some jobs are running and others still queued when the
    // cancels arrive. All eight use the same uploaded file.
    for (int i = 0; i < 8; ++i) {
        jobIds.append(send(commitCall(fileId, QString::fromLatin1(GetParam().format))).json()
                          .value(QStringLiteral("jobid")).toString());
    }
    QThread::msleep(300);
    const QJsonObject running = send(getCall("/api/v5/query/" + jobIds.first().toStdString())).json();
    // If the first job were already finished, the rest of the test would prove nothing about
    // cancelling, so it stops here.
    ASSERT_LT(running.value(QStringLiteral("progress")).toInt(), 100) << QJsonDocument(running).toJson().toStdString();
    for (const QString& jobId : qAsConst(jobIds)) {
        Call cancel = getCall("/api/v5/cancel/" + jobId.toStdString());
        cancel.method = "DELETE";
        ASSERT_EQ(send(cancel).status, 200);
    }
    // The time covers the whole way of the short document, from upload to download. It cannot
    // start converting before one of the four threads is free.
    QElapsedTimer timer;
    timer.start();
    const Conversion small = convert("short", QStringLiteral("txt"), QStringLiteral("html"));
    EXPECT_EQ(small.result.value(QStringLiteral("result_code")).toInt(-1), 0);
    // Two rounds of the long conversions take far longer than this unless their cancels are seen.
    EXPECT_LT(timer.elapsed(), 3000);
}

// The tables and texts are large for the sake of time: a CSV line has 56 bytes, so a million of
// them make 56 MB. The text row mixes scripts and the Markdown row repeats list items with styles
// and links, which gives those converters more work per byte.
INSTANTIATE_TEST_SUITE_P(
    Converters, CancelCheck,
    ::testing::Values(
        CancelRow{"textToPdf", "txt", "pdf",
                  [] { return repeatedLines("alpha beta gamma Ελληνικά кириллица 漢字 delta epsilon\n", 200000); }},
        CancelRow{"markdownToPdf", "md", "pdf",
                  [] { return repeatedLines("- **bold words** and *x* with [a link](http://a.example)\n\n", 60000); }},
        CancelRow{"csvToJson", "csv", "json",
                  [] { return repeatedLines("1,22,333,4444,55555,666666,7777777,88888888,999999999,0\n", 1000000); }}),
    [](const auto& info) { return std::string(info.param.name); });

// --- downloads ------------------------------------------------------------------------------

struct RangeRow
{
    // A Range header with the expected status, slice and Content-Range, all for a result of 100
    // bytes.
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
    // The alphabet over and over, so a slice that starts or ends one byte off differs from the
    // expected one.
    for (int i = 0; i < 100; ++i)
        document += static_cast<char>('A' + i % 26);
    const Conversion conversion = convert(document, QStringLiteral("bin"), QStringLiteral("bin"));
    ASSERT_EQ(conversion.output, document);
    const QString resultId = conversion.result.value(QStringLiteral("result_files")).toArray().at(0).toObject()
                                 .value(QStringLiteral("fileid")).toString();

    const Reply reply = send(getCall("/api/v5/download/" + conversion.jobId.toStdString() + '/' + resultId.toStdString(),
                                     GetParam().range));
    EXPECT_EQ(reply.status, GetParam().status);
    // Refused rows have a length of 0, so the body of a 416 has to be empty.
    EXPECT_EQ(reply.body, document.mid(GetParam().first, GetParam().length));
    // Rows that expect no Content-Range have an empty text here, which equals the null string of a
    // missing header.
    EXPECT_EQ(reply.header("Content-Range"), QString::fromLatin1(GetParam().contentRange));
}

// Both ends of a range are included, so 40-59 is 20 bytes. An end past the last byte is cut to it:
// 90-5242969 gives 90-99. "-3" means the last three bytes, 97 to 99. A start at 100 lies outside,
// and several ranges in one request are refused as well.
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
                      RangeRow{"reversed", "bytes=20-10", 416, 0, 0, "bytes */100"},
                      RangeRow{"malformed", "bytes=a-b", 416, 0, 0, "bytes */100"},
                      RangeRow{"severalRanges", "bytes=0-1,5-6", 416, 0, 0, "bytes */100"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ConvdTest, EmptyResultIsServedWholeWhateverTheRange)
{
    const Conversion conversion = convert(QByteArray(), QStringLiteral("txt"), QStringLiteral("txt"));
    const QString resultId = conversion.result.value(QStringLiteral("result_files")).toArray().at(0).toObject()
                                 .value(QStringLiteral("fileid")).toString();
    const Reply reply = send(getCall("/api/v5/download/" + conversion.jobId.toStdString() + '/' + resultId.toStdString(),
                                     "bytes=0-4294967295"));
    // An empty result has no first byte a range could begin with. The test wants the whole, empty
    // result with 200 and not a 416.
    EXPECT_EQ(reply.status, 200);
    EXPECT_TRUE(reply.body.isEmpty());
}

TEST_F(ConvdTest, DownloadNeedsTheJobsOwnResultId)
{
    const Conversion conversion = convert("mine", QStringLiteral("txt"), QStringLiteral("txt"));
    // The job exists, but the id after it is not that of its result, so knowing a job's id is not
    // enough.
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
    // Writes each argument on a line of its own into a file beside the program, before the row's
    // own script runs, so the log exists even where that script fails or hangs.
    script.write("#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$(dirname \"$0\")/arguments.log\"\n");
    script.write(GetParam().script);
    script.close();
    script.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    // Outside the sandbox, where the stand-in can leave its notes for the test.
    startService({QStringLiteral("--office-program"), program, QStringLiteral("--office-timeout"),
                  QString::number(GetParam().timeoutSeconds), QStringLiteral("--unsafe-no-sandbox")});

    // Sent as the document's name. Run by a shell, it would create a file called "pwned"; the
    // checks below look for that word in the arguments and for that file beside the program.
    const QString hostileName = QStringLiteral("$(touch pwned); rm -rf ~ `id`.docx");
    // The steps are made one by one here because upload() has no way to pass a name.
    Call start = startUploadCall("PK\x03\x04" "office document", QStringLiteral("docx"), hostileName);
    const QJsonObject opened = send(start).json();
    const QString uploadId = opened.value(QStringLiteral("uploadid")).toString();
    ASSERT_EQ(send(blockCall(uploadId, 1, "PK\x03\x04" "office document")).status, 200);
    const QString fileId = send(endCall(uploadId)).json().value(QStringLiteral("fileid")).toString();
    const QString jobId = send(commitCall(fileId, QStringLiteral("pdf"))).json().value(QStringLiteral("jobid")).toString();
    const QJsonObject result = waitForJob(jobId).value(QStringLiteral("result")).toObject();

    QFile log(bin.filePath(QStringLiteral("arguments.log")));
    ASSERT_TRUE(log.open(QIODevice::ReadOnly));
    const QStringList arguments = QString::fromUtf8(log.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    // The nine are the profile, five fixed options, "--outdir", the output directory and the
    // document. Index 7, the directory, differs from run to run and is not compared.
    ASSERT_EQ(arguments.size(), 9) << arguments.join(QLatin1Char(' ')).toStdString();
    EXPECT_TRUE(arguments.at(0).startsWith(QLatin1String("-env:UserInstallation=file:///")));
    EXPECT_EQ(arguments.mid(1, 5), (QStringList{QStringLiteral("--headless"), QStringLiteral("--norestore"),
                                                QStringLiteral("--nolockcheck"), QStringLiteral("--convert-to"),
                                                QStringLiteral("pdf")}));
    EXPECT_EQ(arguments.at(6), QStringLiteral("--outdir"));
    // The program sees a fixed name with the document's type, not the name the client gave.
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
                  QByteArray("converted:PK\x03\x04" "office document"));
    } else {
        EXPECT_EQ(result.value(QStringLiteral("result_code")).toInt(), 1);
        EXPECT_EQ(result.value(QStringLiteral("err_code")).toString(), errorCode);
    }
}

// The loop in the first row drops arguments until one is left, noting the one after --outdir; the
// last, then in $1, is the document. "makesNothing" ends with status 0 and must fail all the same.
// The last row sleeps 30 seconds against a limit of one.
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

// The two ways to have no office suite: nothing found on the search path, or an explicit option
// that points to no program.
enum class MissingSuite { NotOnPath, NoProgramAtTheGivenPath };

struct MissingSuiteRow
{
    const char* name;
    MissingSuite missing;
    const char* inputType;
    QByteArray document;
    const char* outputFormat;
    const char* package;  // what the message tells to install
};

class MissingOfficeSuite : public ConvdTest, public ::testing::WithParamInterface<MissingSuiteRow>
{
};

// Without the office suite an office conversion fails at once, names the package of the
// document's family, and the service's log line says the same.
TEST_P(MissingOfficeSuite, NamesThePackageToInstall)
{
    const MissingSuiteRow& row = GetParam();
    QTemporaryDir emptyPath;
    ASSERT_TRUE(emptyPath.isValid());
    // PATH is set to an empty directory, so an office suite installed on the machine cannot be
    // found. In the other case PATH stays as it is and the option names a file that does not
    // exist.
    if (row.missing == MissingSuite::NotOnPath) {
        QProcessEnvironment environment;
        environment.insert(QStringLiteral("PATH"), emptyPath.path());
        startService({}, environment);
    } else {
        startService({QStringLiteral("--office-program"), emptyPath.filePath(QStringLiteral("soffice"))});
    }
    const Conversion conversion =
        convert(row.document, QString::fromLatin1(row.inputType), QString::fromLatin1(row.outputFormat));
    // The message is the same for both ways; only the formats and the package change. A text
    // document to odt, for example, has to name libreoffice-writer.
    const QString expected = QStringLiteral("cannot convert %1 to %2: the office suite is not installed (install %3)")
                                 .arg(QLatin1String(row.inputType), QLatin1String(row.outputFormat),
                                      QLatin1String(row.package));
    EXPECT_EQ(conversion.result.value(QStringLiteral("result_code")).toInt(), 1);
    EXPECT_EQ(conversion.result.value(QStringLiteral("err_code")).toString(), QStringLiteral("unsupported"));
    EXPECT_EQ(conversion.result.value(QStringLiteral("msg")).toString(), expected);

    const QString output = QString::fromUtf8(m_service->stopAndCollectOutput());
    EXPECT_TRUE(output.contains(QStringLiteral("failed (unsupported: %1)").arg(expected))) << output.toStdString();
    // With a wrong option the general advice to install a package would mislead on its own, so a
    // further line must name the path that was given.
    if (row.missing == MissingSuite::NoProgramAtTheGivenPath) {
        EXPECT_TRUE(output.contains(QStringLiteral("--office-program %1 is no program here")
                                        .arg(emptyPath.filePath(QStringLiteral("soffice")))))
            << output.toStdString();
    }
}

// These file types are ZIP archives, so a document of them has to begin like one; otherwise it
// would be refused for contradicting its type before the missing suite is noticed.
const QByteArray zipSignature = "PK\x03\x04" "office document";

// The package follows the family of the input: text documents need the writer package, tables
// including csv the calc one, and presentations the impress one, whatever the output format is.
INSTANTIATE_TEST_SUITE_P(
    Families, MissingOfficeSuite,
    ::testing::Values(
        MissingSuiteRow{"docxNotOnPath", MissingSuite::NotOnPath, "docx", zipSignature, "pdf", "libreoffice-writer"},
        MissingSuiteRow{"docxNoProgram", MissingSuite::NoProgramAtTheGivenPath, "docx", zipSignature, "pdf",
                        "libreoffice-writer"},
        MissingSuiteRow{"textNotOnPath", MissingSuite::NotOnPath, "txt", "plain words\n", "odt", "libreoffice-writer"},
        MissingSuiteRow{"xlsxNotOnPath", MissingSuite::NotOnPath, "xlsx", zipSignature, "pdf", "libreoffice-calc"},
        MissingSuiteRow{"csvNoProgram", MissingSuite::NoProgramAtTheGivenPath, "csv", "a,b\n1,2\n", "xlsx",
                        "libreoffice-calc"},
        MissingSuiteRow{"pptxNotOnPath", MissingSuite::NotOnPath, "pptx", zipSignature, "pdf", "libreoffice-impress"},
        MissingSuiteRow{"odpNoProgram", MissingSuite::NoProgramAtTheGivenPath, "odp", zipSignature, "png",
                        "libreoffice-impress"}),
    [](const auto& info) { return std::string(info.param.name); });

// --- the program ----------------------------------------------------------------------------

TEST_F(ConvdTest, SecretNeverAppearsInWhatTheServicePrints)
{
    // Makes the service print about a refused signature as well as about a normal conversion, the
    // two occasions on which it works with the secret.
    Call wrong = startUploadCall("x", QStringLiteral("txt"));
    wrong.signingSecret = QStringLiteral("other");
    EXPECT_EQ(send(wrong).status, 401);
    convert("printed?", QStringLiteral("txt"), QStringLiteral("html"));
    const QByteArray output = m_service->stopAndCollectOutput();
    // Shows that output was really collected; without it the next check would also pass on an
    // empty text.
    EXPECT_TRUE(output.contains("listening on"));
    EXPECT_FALSE(output.contains(secretKey.toUtf8()));
}

struct OptionRow
{
    const char* name;
    QStringList arguments;
    bool withSecret;
};

// Runs the program directly, without the fixture, because here it must not come up at all.
class ConvdOptions : public ::testing::TestWithParam<OptionRow>
{
};

TEST_P(ConvdOptions, UnusableSettingsStopTheProgramWithAReason)
{
    QProcess process;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // Removed first, so that a variable set on the developer's machine cannot supply the secret in
    // the row that is meant to have none.
    environment.remove(QStringLiteral("ZNCONVD_SECRET_KEY"));
    if (GetParam().withSecret)
        environment.insert(QStringLiteral("ZNCONVD_SECRET_KEY"), secretKey);
    process.setProcessEnvironment(environment);
    process.start(programPath(QStringLiteral("zn-convd")), GetParam().arguments);
    // A program that accepted the settings would keep running, and the test would fail at this
    // wait.
    ASSERT_TRUE(process.waitForFinished(processTimeoutMs));
    EXPECT_EQ(process.exitCode(), 1);
    const QByteArray error = process.readAllStandardError();
    EXPECT_TRUE(error.startsWith("zn-convd: ")) << error.toStdString();
    EXPECT_FALSE(error.contains(secretKey.toUtf8()));
}

// The rows after the first two give a valid access key and a secret, so the faulty option is the
// only reason to stop. /dev/null can be read but holds neither a certificate nor a key, so its row
// passes the check for both files and fails on their content.
INSTANTIATE_TEST_SUITE_P(
    Options, ConvdOptions,
    ::testing::Values(OptionRow{"noSecret", {"--access-key", "a"}, false},
                      OptionRow{"noAccessKey", {}, true},
                      OptionRow{"listenWithoutPort", {"--access-key", "a", "--listen", "127.0.0.1"}, true},
                      OptionRow{"blockSizeZero", {"--access-key", "a", "--block-size", "0"}, true},
                      OptionRow{"certificateWithoutKey", {"--access-key", "a", "--tls-cert", "/dev/null"}, true},
                      OptionRow{"faultOfNoKind", {"--access-key", "a", "--fault", "upload2:1:drop"}, true},
                      OptionRow{"faultWithoutAction", {"--access-key", "a", "--fault", "query:1"}, true},
                      OptionRow{"retryAfterWithoutStatus", {"--access-key", "a", "--fault", "query:1:delay=5,retry-after=2"}, true},
                      OptionRow{"retryAfterNegative", {"--access-key", "a", "--fault", "query:1:status=503,retry-after=-1"}, true},
                      OptionRow{"slowWriteNegative", {"--access-key", "a", "--fault", "block:1:slowwrite=-5"}, true},
                      OptionRow{"zeroLimit", {"--access-key", "a", "--max-open-uploads", "0"}, true},
                      OptionRow{"unusableCertificate",
                                {"--access-key", "a", "--tls-cert", "/dev/null", "--tls-key", "/dev/null"}, true}),
    [](const auto& info) { return std::string(info.param.name); });

// --- the gate before any body is read ------------------------------------------------------

// One request written by hand on a connection of its own, for what a library client would
// not send: a length it does not keep, a chunked body, a partial body.
struct RawReply
{
    int status = 0;
    QByteArray head;
    QJsonObject json;
};

QByteArray requestHead(const std::string& method, const std::string& target, const httplib::Headers& headers)
{
    // Writes the request line, a Host line, one line for each header and the empty line that ends
    // the head. No length is added, so whether one is sent, and whether it is true, is up to the
    // caller.
    QByteArray head = QByteArray::fromStdString(method + ' ' + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n");
    for (const auto& [name, value] : headers)
        head += QByteArray::fromStdString(name + ": " + value + "\r\n");
    return head + "\r\n";
}

RawReply exchange(QTcpSocket& socket, const QByteArray& bytes)
{
    // Writes the bytes and reads one reply, first to the end of its head and then as many body
    // bytes as Content-Length says. The status stays 0 when no complete head arrives. The socket
    // is left as it is, so the caller decides how long the connection lives.
    RawReply reply;
    socket.write(bytes);
    const QDeadlineTimer deadline(processTimeoutMs);
    QByteArray received;
    // The state is asked too, because the service may close the connection right after its reply
    // and nothing more would come.
    while (!deadline.hasExpired() && !received.contains("\r\n\r\n") && socket.state() == QAbstractSocket::ConnectedState) {
        socket.waitForReadyRead(50);
        received += socket.readAll();
    }
    const int headEnd = received.indexOf("\r\n\r\n");
    if (headEnd < 0)
        return reply;
    reply.head = received.left(headEnd);
    // In "HTTP/1.1 404 ..." the three digits begin at position 9.
    reply.status = reply.head.mid(9, 3).toInt();
    static const QRegularExpression lengthHeader(QStringLiteral("Content-Length: (\\d+)"));
    // Without such a header the length is 0, and only what arrived along with the head is taken as
    // the body.
    const int length = lengthHeader.match(QString::fromLatin1(reply.head)).captured(1).toInt();
    // One read may bring the head and part of the body together; the four bytes of the empty line
    // are skipped.
    QByteArray body = received.mid(headEnd + 4);
    while (!deadline.hasExpired() && body.size() < length && socket.state() == QAbstractSocket::ConnectedState) {
        socket.waitForReadyRead(50);
        body += socket.readAll();
    }
    reply.json = QJsonDocument::fromJson(body).object();
    return reply;
}

// A request that can be judged by its head, with the status it must get.
struct GateRow
{
    const char* name;
    int status;
    // Builds the request's head; the test sends it without any body.
    std::function<QByteArray(const QString& uploadId)> head;
    // A head the HTTP layer cannot read is refused there, before the service sees it,
    // without the service's JSON.
    bool answeredByTheService = true;
};

class GateCheck : public ConvdTest, public ::testing::WithParamInterface<GateRow>
{
};

Call withLength(Call call, qint64 length)
{
    // Only states a length; the body itself stays empty. The header is not signed, so the claim
    // does not disturb the signature.
    call.extraHeaders.emplace("Content-Length", std::to_string(length));
    return call;
}

QByteArray signedHead(Call call)
{
    // The same path, query and signature as sendOn would use, but as bytes for a raw socket and
    // without the call's body.
    const std::string target = call.query.empty() ? call.path : call.path + '?' + call.query;
    return requestHead(call.method, target, ConvdTest::signedHeaders(call));
}

// The refusal comes before the body: the test has not sent a byte of it.
TEST_P(GateCheck, RequestIsRefusedBeforeItsBodyIsRead)
{
    startService({QStringLiteral("--block-size"), QStringLiteral("1000")});
    // 5000 bytes in blocks of 1000, so the service waits for a first block of exactly 1000 bytes.
    const QString uploadId = send(startUploadCall(QByteArray(5000, 'x'), QStringLiteral("txt"))).json()
                                 .value(QStringLiteral("uploadid")).toString();
    ASSERT_FALSE(uploadId.isEmpty());
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, static_cast<quint16>(m_service->port()));
    ASSERT_TRUE(socket.waitForConnected(processTimeoutMs));
    // A service that waited for the body would not answer, and the status would stay 0 when the
    // wait runs out.
    const RawReply reply = exchange(socket, GetParam().head(uploadId));
    EXPECT_EQ(reply.status, GetParam().status) << reply.head.toStdString();
    if (GetParam().answeredByTheService) {
        EXPECT_FALSE(reply.json.value(QStringLiteral("msg")).toString().isEmpty());
    }
    // The announced body was never read, so the connection cannot be used for another request:
    // what follows on it could be that body.
    EXPECT_TRUE(reply.head.contains("Connection: close")) << reply.head.toStdString();
}

// The lengths lie just beyond what is allowed where that matters: 1001 for a block of 1000. The
// commit states 1 MiB, 1 << 20 bytes. "lots" is no number, so the HTTP layer refuses it without
// the service's JSON, hence the false at its end.
INSTANTIATE_TEST_SUITE_P(
    Refusals, GateCheck,
    ::testing::Values(
        GateRow{"unknownRoute", 404,
                [](const QString&) { return signedHead(withLength(ConvdTest::getCall("/api/v5/nothing"), 0)); }},
        GateRow{"unsignedBlock", 401,
                [](const QString& id) {
                    return requestHead("POST", "/api/v5/upload/" + id.toStdString(),
                                       {{"Content-Length", "1000"}, {"Content-Type", "text"}, {"Upload-Part", "1"}});
                }},
        GateRow{"chunkedBlock", 411,
                [](const QString& id) {
                    Call call = ConvdTest::blockCall(id, 1, QByteArray());
                    call.extraHeaders.emplace("Transfer-Encoding", "chunked");
                    return signedHead(call);
                }},
        GateRow{"blockLongerThanAsked", 413,
                [](const QString& id) { return signedHead(withLength(ConvdTest::blockCall(id, 1, {}), 1001)); }},
        GateRow{"blockOfAnUnknownUpload", 404,
                [](const QString&) { return signedHead(withLength(ConvdTest::blockCall("Unone", 1, {}), 10)); }},
        GateRow{"largeCommit", 413,
                [](const QString&) { return signedHead(withLength(ConvdTest::commitCall("F1", "pdf"), 1 << 20)); }},
        GateRow{"lengthNotANumber", 400,
                [](const QString&) {
                    Call call = ConvdTest::commitCall("F1", "pdf");
                    call.extraHeaders.emplace("Content-Length", "lots");
                    return signedHead(call);
                },
                false}),
    [](const auto& info) { return std::string(info.param.name); });

#if defined(Q_OS_LINUX)
// Kibibytes of a process's resident memory: now, or at its peak.
qint64 residentKiB(qint64 pid, const char* field)
{
    // Reads the line of /proc that begins with the field. From "VmRSS:   12345 kB" the name is cut
    // off and the first word of the rest is the number. Gives -1 when the process or the field
    // cannot be read.
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray& line : status.readAll().split('\n')) {
        if (line.startsWith(field))
            return line.mid(static_cast<int>(qstrlen(field))).trimmed().split(' ').first().toLongLong();
    }
    return -1;
}

TEST_F(ConvdTest, UnsignedChunkedFloodIsNotBuffered)
{
    // Measured before the flood, so that only the growth counts and not what the program needs
    // anyway.
    const qint64 before = residentKiB(m_service->pid(), "VmRSS:");
    ASSERT_GT(before, 0);
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, static_cast<quint16>(m_service->port()));
    ASSERT_TRUE(socket.waitForConnected(processTimeoutMs));
    socket.write(requestHead("POST", "/api/v5/upload/U1", {{"Transfer-Encoding", "chunked"}, {"Content-Type", "text"}}));
    // One chunk of a chunked body: its length in hexadecimal, the data and a line end. 100000 in
    // hexadecimal is 1048576, so each chunk carries 1 MiB.
    const QByteArray chunk = "100000\r\n" + QByteArray(0x100000, 'z') + "\r\n";
    // 64 MiB, or as much as the service takes before it closes the connection.
    for (int sent = 0; sent < 64 && socket.state() == QAbstractSocket::ConnectedState; ++sent) {
        socket.write(chunk);
        // Waits until the socket has passed the chunk on. Otherwise the data would pile up in the
        // test's own memory and the service might never be sent it.
        while (socket.bytesToWrite() > 0 && socket.state() == QAbstractSocket::ConnectedState)
            socket.waitForBytesWritten(1000);
    }
    socket.abort();
    const qint64 peak = residentKiB(m_service->pid(), "VmHWM:");
    // VmHWM is the highest value the process has ever reached, so memory that was taken and
    // released again shows as well. The limit of 32 MiB is half of what is offered.
    EXPECT_LT(peak - before, 32 * 1024) << "before " << before << " KiB, peak " << peak << " KiB";
    // The service still serves.
    EXPECT_EQ(send(startUploadCall("after the flood", QStringLiteral("txt"))).status, 200);
}
#endif

// A result goes out from its file; a client that goes away in the middle of it ends only its
// own connection.
TEST_F(ConvdTest, ClientGoneInTheMiddleOfADownloadLeavesTheServiceServing)
{
    // 16 MiB, far more than the part the client reads, so the service is still sending when the
    // client goes. The pattern repeats every 241 bytes, which fits no usual buffer size, so a
    // misplaced piece would show in the last comparison.
    QByteArray document(16 << 20, Qt::Uninitialized);
    for (int i = 0; i < document.size(); ++i)
        document[i] = static_cast<char>(i * 13 % 241);
    const Conversion conversion = convert(document, QStringLiteral("bin"), QStringLiteral("bin"));
    ASSERT_EQ(conversion.output, document);
    const QString resultId = conversion.result.value(QStringLiteral("result_files")).toArray().at(0).toObject()
                                 .value(QStringLiteral("fileid")).toString();
    const QByteArray head =
        signedHead(getCall("/api/v5/download/" + conversion.jobId.toStdString() + '/' + resultId.toStdString()));
    for (int attempt = 0; attempt < 5; ++attempt) {
        QTcpSocket socket;
        socket.connectToHost(QHostAddress::LocalHost, static_cast<quint16>(m_service->port()));
        ASSERT_TRUE(socket.waitForConnected(processTimeoutMs));
        socket.write(head);
        QByteArray received;
        const QDeadlineTimer deadline(processTimeoutMs);
        // Reads some of the result and not all, so that each of the five connections is given up
        // during the body.
        while (!deadline.hasExpired() && received.size() < 100000 && socket.state() == QAbstractSocket::ConnectedState) {
            socket.waitForReadyRead(50);
            received += socket.readAll();
        }
        ASSERT_TRUE(received.startsWith("HTTP/1.1 200")) << received.left(200).toStdString();
        // Drops the connection at once instead of closing it in order, as a client that crashed
        // would.
        socket.abort();
    }
    QThread::msleep(200);
    // Downloads the whole result once more on a normal connection: the broken ones must have
    // harmed neither the service nor the file.
    EXPECT_EQ(send(getCall("/api/v5/download/" + conversion.jobId.toStdString() + '/' + resultId.toStdString())).body,
              document);
}

TEST_F(ConvdTest, ConnectionsOfOneAddressAreBounded)
{
    // Kept alive for 30 seconds, the first two connections stay open after their replies and go on
    // counting against the limit of two.
    startService({QStringLiteral("--max-connections-per-address"), QStringLiteral("2"), QStringLiteral("--keep-alive"),
                  QStringLiteral("30")});
    // Holds the sockets until the end of the test; one that went out of scope would close its
    // connection and make room for the next.
    std::vector<std::unique_ptr<QTcpSocket>> sockets;
    std::vector<int> statuses;
    for (int i = 0; i < 3; ++i) {
        sockets.push_back(std::make_unique<QTcpSocket>());
        sockets.back()->connectToHost(QHostAddress::LocalHost, static_cast<quint16>(m_service->port()));
        ASSERT_TRUE(sockets.back()->waitForConnected(processTimeoutMs));
        statuses.push_back(exchange(*sockets.back(), signedHead(ConvdTest::getCall("/api/v5/query/Jnone"))).status);
    }
    // 404 is the normal reply for an unknown job, so it means the connection was served. The third
    // gets 503 without its request being looked at for its own sake.
    EXPECT_EQ(statuses, (std::vector<int>{404, 404, 503}));
    // A connection that ends makes room for another; one is counted from its accept, so
    // each probe until the first has gone is one too many.
    sockets.front()->disconnectFromHost();
    int status = 0;
    const QDeadlineTimer deadline(processTimeoutMs);
    // The service may notice the closed connection a little later, so the probe is repeated. Each
    // probe is closed again at the end of its round.
    while (status != 404 && !deadline.hasExpired()) {
        QTcpSocket probe;
        probe.connectToHost(QHostAddress::LocalHost, static_cast<quint16>(m_service->port()));
        probe.waitForConnected(processTimeoutMs);
        status = exchange(probe, signedHead(ConvdTest::getCall("/api/v5/query/Jnone"))).status;
        if (status != 404)
            QThread::msleep(20);
    }
    EXPECT_EQ(status, 404);
}

// Many clients starting at once must not wait for the kernel's retry of a connection
// attempt it dropped for a full listen queue: that retry comes a second later, so
// connections that all complete well before it were all queued at once.
TEST_F(ConvdTest, BurstOfConnectionsIsQueuedWithoutARetry)
{
    constexpr int burst = 64;
    constexpr int wellBeforeTheRetryMs = 500;
    // connectToHost only begins an attempt and returns, so all 64 are under way before any of them
    // is waited for.
    std::vector<std::unique_ptr<QTcpSocket>> sockets;
    for (int i = 0; i < burst; ++i) {
        sockets.push_back(std::make_unique<QTcpSocket>());
        sockets.back()->connectToHost(QHostAddress::LocalHost, static_cast<quint16>(m_service->port()));
    }
    const auto connected = [&] {
        return std::count_if(sockets.begin(), sockets.end(), [](const std::unique_ptr<QTcpSocket>& socket) {
            return socket->state() == QAbstractSocket::ConnectedState;
        });
    };
    zntest::waitFor([&] { return connected() == burst; }, wellBeforeTheRetryMs);
    // Counted once more after the wait, so that a failure shows how many got through.
    EXPECT_EQ(connected(), burst);
}

// --- limits and expiry ----------------------------------------------------------------------

struct LimitRow
{
    // A limit set low by the arguments, the refusal it must cause, and the requests that go beyond
    // it.
    const char* name;
    QStringList arguments;
    int status;
    const char* message;  // a part of the refusal's "msg"
    // Does what the limit stops and returns the refused reply.
    std::function<Reply(ConvdTest&)> exceed;
};

class LimitCheck : public ConvdTest, public ::testing::WithParamInterface<LimitRow>
{
};

TEST_P(LimitCheck, RequestBeyondALimitIsRefusedWithTheReason)
{
    startService(GetParam().arguments);
    const Reply reply = GetParam().exceed(*this);
    EXPECT_EQ(reply.status, GetParam().status) << reply.body.toStdString();
    EXPECT_TRUE(reply.json().value(QStringLiteral("msg")).toString().contains(QLatin1String(GetParam().message)))
        << reply.body.toStdString();
}

// The shares of 100 let one client use a limit in full, so the limit named in the row strikes and
// not the one per address. The last row stores 1000000 of 1500000 bytes; the 500000 left are too
// little for the room an HTML result may need, so the commit itself is refused.
INSTANTIATE_TEST_SUITE_P(
    Limits, LimitCheck,
    ::testing::Values(
        LimitRow{"openUploads", {"--max-open-uploads", "2", "--address-upload-share", "100"}, 429,
                 "2 uploads are open already",
                 [](ConvdTest& test) {
                     test.send(ConvdTest::startUploadCall("first", QStringLiteral("txt")));
                     test.send(ConvdTest::startUploadCall("second", QStringLiteral("txt")));
                     return test.send(ConvdTest::startUploadCall("third", QStringLiteral("txt")));
                 }},
        LimitRow{"storeCapacityForAnUpload", {"--store-capacity", "100"}, 507, "no room for 101 more bytes",
                 [](ConvdTest& test) {
                     return test.send(ConvdTest::startUploadCall(QByteArray(101, 'x'), QStringLiteral("txt")));
                 }},
        LimitRow{"storeCapacityForAResult", {"--store-capacity", "1500000", "--address-store-share", "100"}, 507,
                 "no room left for results",
                 [](ConvdTest& test) {
                     const QString fileId = test.upload(QByteArray(1000000, 'x'), QStringLiteral("txt"));
                     return test.send(ConvdTest::commitCall(fileId, QStringLiteral("html")));
                 }}),
    [](const auto& info) { return std::string(info.param.name); });

#if defined(Q_OS_LINUX)
int openFileCount(qint64 pid)
{
    // Counts the entries of /proc for the process's descriptors. They are links, some to sockets
    // and pipes and not to files, and those are listed only with the System filter.
    return QDir(QStringLiteral("/proc/%1/fd").arg(pid)).entryList(QDir::Files | QDir::System).size();
}

// Unfinished uploads must not use up the process's file descriptors.
TEST_F(ConvdTest, UnfinishedUploadsHoldNoFileOpen)
{
    startService({QStringLiteral("--block-size"), QStringLiteral("4"), QStringLiteral("--address-upload-share"),
                  QStringLiteral("100")});
    // The number a service needs before any upload, so only the growth is judged.
    const int before = openFileCount(m_service->pid());
    ASSERT_GT(before, 0);
    constexpr int uploads = 50;
    for (int i = 0; i < uploads; ++i) {
        const QString uploadId = send(startUploadCall("half sent", QStringLiteral("txt"))).json()
                                     .value(QStringLiteral("uploadid")).toString();
        ASSERT_EQ(send(blockCall(uploadId, 1, "half")).status, 200);
    }
    // If each upload kept its file open, there would be at least 50 more. The margin of 25 leaves
    // room for connections and other descriptors that come and go.
    EXPECT_LT(openFileCount(m_service->pid()) - before, uploads / 2);
}
#endif

TEST_F(ConvdTest, UploadsJobsAndResultsExpire)
{
    // Both times are short, so that finished files as well as the unfinished upload expire within
    // the test.
    startService({QStringLiteral("--lifetime-ms"), QStringLiteral("300"), QStringLiteral("--upload-idle-ms"),
                  QStringLiteral("300")});
    // Leaves something of each kind behind: a job with its result, a stored document and an upload
    // that never got a block.
    const Conversion conversion = convert("expires soon", QStringLiteral("txt"), QStringLiteral("html"));
    const QString resultId = conversion.result.value(QStringLiteral("result_files")).toArray().at(0).toObject()
                                 .value(QStringLiteral("fileid")).toString();
    const QString fileId = upload("expires soon", QStringLiteral("txt"));
    const QString uploadId = send(startUploadCall("never finished", QStringLiteral("txt"))).json()
                                 .value(QStringLiteral("uploadid")).toString();
    ASSERT_FALSE(uploadId.isEmpty());
    ASSERT_GT(storedFiles(), 0);

    const std::string download = "/api/v5/download/" + conversion.jobId.toStdString() + '/' + resultId.toStdString();
    const QDeadlineTimer deadline(jobTimeoutMs);
    // Waits for the job to disappear; what follows checks that the result, the document and the
    // upload have gone too and that the store is empty.
    while (!deadline.hasExpired() && send(getCall("/api/v5/query/" + conversion.jobId.toStdString())).status != 404)
        QThread::msleep(50);
    EXPECT_EQ(send(getCall("/api/v5/query/" + conversion.jobId.toStdString())).status, 404);
    EXPECT_EQ(send(getCall(download)).status, 404);
    EXPECT_EQ(send(commitCall(fileId, QStringLiteral("html"))).status, 404);
    EXPECT_EQ(send(blockCall(uploadId, 1, "never finished")).status, 404);
    EXPECT_EQ(storedFiles(), 0);
}

TEST_F(ConvdTest, DownloadRenewsTheResultsLifetime)
{
    startService({QStringLiteral("--lifetime-ms"), QStringLiteral("1500")});
    const Conversion conversion = convert("kept while read", QStringLiteral("txt"), QStringLiteral("txt"));
    const QString resultId = conversion.result.value(QStringLiteral("result_files")).toArray().at(0).toObject()
                                 .value(QStringLiteral("fileid")).toString();
    const std::string download = "/api/v5/download/" + conversion.jobId.toStdString() + '/' + resultId.toStdString();
    // Read again and again for longer than the lifetime: each download starts it anew.
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < 3000) {
        // After 1500 ms the result would be gone if a download did not renew it. The loop runs for
        // twice that time with a read about every 100 ms.
        ASSERT_EQ(send(getCall(download)).status, 200) << "after " << timer.elapsed() << " ms";
        QThread::msleep(100);
    }
}

// A result of the document's own format shares the document's bytes; each stays whole when
// the other goes: the document when its lifetime passes while the result is read, the result
// when its job is cancelled after the end.
TEST_F(ConvdTest, IdentityResultAndItsDocumentOutliveEachOther)
{
    startService({QStringLiteral("--lifetime-ms"), QStringLiteral("1500")});
    QByteArray document;
    for (int i = 0; i < 300000; ++i)
        document += static_cast<char>(i * 7 % 251);
    const QString fileId = upload(document, QStringLiteral("bin"));
    // The job's id and the download of its result.
    const auto identity = [&] {
        const QString jobId = send(commitCall(fileId, QStringLiteral("bin"))).json().value(QStringLiteral("jobid")).toString();
        const QJsonObject result = waitForJob(jobId).value(QStringLiteral("result")).toObject();
        const QString resultId = result.value(QStringLiteral("result_files")).toArray().at(0).toObject()
                                     .value(QStringLiteral("fileid")).toString();
        return std::make_pair(jobId.toStdString(), "/api/v5/download/" + jobId.toStdString() + '/' + resultId.toStdString());
    };

    // The result goes; the document converts again to the same bytes.
    const auto [firstJob, first] = identity();
    ASSERT_EQ(send(getCall(first)).body, document);
    Call cancel = getCall("/api/v5/cancel/" + firstJob);
    cancel.method = "DELETE";
    ASSERT_EQ(send(cancel).status, 200);
    ASSERT_EQ(send(getCall(first)).status, 404);
    const std::string second = identity().second;
    EXPECT_EQ(send(getCall(second)).body, document);

    // The document goes, unused for its lifetime, while the result is read again and again.
    QElapsedTimer timer;
    timer.start();
    // The commit is sent only after 3000 ms, because || does not ask its right side before. Until
    // then nothing uses the document, so its lifetime of 1500 ms can pass; a commit sent earlier
    // might renew it. The loop ends when the commit finds no document.
    while (timer.elapsed() < 3000 || send(commitCall(fileId, QStringLiteral("bin"))).status != 404) {
        // Ends the test if the document stays, since the loop has no other limit.
        ASSERT_LT(timer.elapsed(), 20000) << "the document never expired";
        const Reply reply = send(getCall(second));
        ASSERT_EQ(reply.status, 200) << "after " << timer.elapsed() << " ms";
        ASSERT_EQ(reply.body, document);
        QThread::msleep(100);
    }
    // The document is known to be gone by now, so the result must be whole without it.
    EXPECT_EQ(send(getCall(second)).body, document);
}

#if defined(Q_OS_LINUX)
// The identity result is no second copy of the bytes on disk: a clone where the store's file
// system makes them, else a second name of the document's file.
TEST_F(ConvdTest, IdentityResultWritesNoSecondCopy)
{
    // 1 MiB, a size no other file in the store is likely to have; files are recognised by it
    // below.
    const QByteArray document(1 << 20, 'z');
    const Conversion conversion = convert(document, QStringLiteral("bin"), QStringLiteral("bin"));
    ASSERT_EQ(conversion.output, document);
    ASSERT_EQ(storeDirectories().size(), 1);
    const QDir store(QDir(m_temporary.path()).filePath(storeDirectories().first()));
    // Each file has one inode number, while further names of the same file share it. The set thus
    // counts files, not names, and links keeps the highest number of names seen.
    QSet<ino_t> inodes;
    nlink_t links = 0;
    for (const QFileInfo& file : store.entryInfoList(QDir::Files)) {
        struct stat status {};
        ASSERT_EQ(::stat(QFile::encodeName(file.filePath()).constData(), &status), 0);
        if (status.st_size == document.size()) {
            inodes.insert(status.st_ino);
            links = qMax(links, status.st_nlink);
        }
    }
    // Whether this file system clones, asked of two files beside the store's.
    const QByteArray probe = QFile::encodeName(QDir(m_temporary.path()).filePath(QStringLiteral("probe")));
    // The two probe files lie in the directory that holds the store, so they are normally on the
    // same file system and answer for it.
    const int source = ::open(probe.constData(), O_RDWR | O_CREAT, 0600);
    const int target = ::open((probe + ".clone").constData(), O_RDWR | O_CREAT, 0600);
    ASSERT_EQ(::write(source, "x", 1), 1);
    const bool clones = ::ioctl(target, FICLONE, source) == 0;
    ::close(source);
    ::close(target);
    ::unlink(probe.constData());
    ::unlink((probe + ".clone").constData());
    // With clones there are two files that share their data on disk, so two inode numbers. Without
    // them there is one file under two names, so one number and a link count of 2. A real copy on
    // such a system would give two numbers and fail.
    if (clones) {
        EXPECT_EQ(inodes.size(), 2);
    } else {
        EXPECT_EQ(inodes.size(), 1);
        EXPECT_EQ(links, 2u);
    }
}
#endif

// --- held queries, cancel and the office suite's process group ------------------------------

#if !defined(Q_OS_WIN)

class OfficeTest : public ConvdTest
{
protected:
    // A stand-in office program: script runs with $out, the output directory, and $bin, the
    // directory of the program, where it may leave notes for the test. It runs outside the
    // sandbox, which would keep those notes and its process ids from the test.
    void startWithOffice(const QByteArray& script, QStringList arguments = {})
    {
        ASSERT_TRUE(m_bin.isValid());
        const QString program = m_bin.filePath(QStringLiteral("office"));
        QFile file(program);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("#!/bin/sh\nbin=\"$(dirname \"$0\")\"\n"
                   "while [ $# -gt 1 ]; do [ \"$1\" = --outdir ] && out=\"$2\"; shift; done\n");
        file.write(script);
        file.close();
        file.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        // The caller's arguments come first, followed by the office program and the option that
        // turns the sandbox off.
        startService(arguments + QStringList{QStringLiteral("--office-program"), program,
                                             QStringLiteral("--unsafe-no-sandbox")});
    }

    QString commitOfficeJob()
    {
        const QString fileId = upload("PK\x03\x04" "office document", QStringLiteral("docx"));
        return send(commitCall(fileId, QStringLiteral("pdf"))).json().value(QStringLiteral("jobid")).toString();
    }

    // The process ids the stand-in wrote to $bin/<name>, once it has.
    QList<qint64> notedPids(const QString& name)
    {
        QFile file(m_bin.filePath(name));
        const QDeadlineTimer deadline(jobTimeoutMs);
        // The size is asked too, because the file exists for a moment before the shell has written
        // into it. If nothing is written in time the list stays empty, and callers check how many
        // ids they got.
        while (!deadline.hasExpired() && !(file.exists() && file.size() > 0))
            QThread::msleep(20);
        QList<qint64> pids;
        if (file.open(QIODevice::ReadOnly)) {
            for (const QByteArray& word : file.readAll().simplified().split(' '))
                pids.append(word.toLongLong());
        }
        return pids;
    }

    static bool gone(qint64 pid)
    {
        const QDeadlineTimer deadline(processTimeoutMs);
        while (!deadline.hasExpired()) {
            // Signal 0 is not delivered; it only asks whether the process exists. ESRCH alone
            // means it does not, since a refusal for lack of rights would also return an error. It
            // is asked repeatedly because a killed process stays visible until its parent has
            // collected it.
            if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH)
                return true;
            QThread::msleep(20);
        }
        return false;
    }

    QTemporaryDir m_bin;
};

TEST_F(OfficeTest, HeldQueryIsAnsweredWhenTheJobEnds)
{
    startWithOffice("sleep 1\nprintf done > \"$out/document.pdf\"\n");
    const QString jobId = commitOfficeJob();
    // A single query is sent about a second before the job ends, and it must already carry the
    // result. A service that answered at once would report less than 100.
    const QJsonObject reply = send(getCall("/api/v5/query/" + jobId.toStdString())).json();
    EXPECT_EQ(reply.value(QStringLiteral("progress")).toInt(), 100) << QJsonDocument(reply).toJson().toStdString();
    EXPECT_EQ(reply.value(QStringLiteral("result")).toObject().value(QStringLiteral("result_code")).toInt(-1), 0);
}

TEST_F(OfficeTest, CancelAnswersAHeldQueryAtOnce)
{
    // With a hold time of 60 seconds an early answer can only come from the cancel. exec keeps the
    // process id, so the id noted by the shell is later that of the sleep.
    startWithOffice("echo $$ > \"$bin/pids\"\nexec sleep 60\n", {QStringLiteral("--query-hold-ms"), QStringLiteral("60000")});
    const QString jobId = commitOfficeJob();
    const QList<qint64> pids = notedPids(QStringLiteral("pids"));
    ASSERT_EQ(pids.size(), 1);

    // The fixture's client is busy with the held query, so the cancel needs a connection of its
    // own.
    httplib::Client other("127.0.0.1", m_service->port());
    other.set_read_timeout(120, 0);
    auto held = std::async(std::launch::async, [this, jobId] {
        return send(getCall("/api/v5/query/" + jobId.toStdString())).json();
    });
    QThread::msleep(200);  // most likely held by now; either way the answer must say cancelled
    Call cancel = getCall("/api/v5/cancel/" + jobId.toStdString());
    cancel.method = "DELETE";
    httplib::Headers headers = signedHeaders(cancel);
    ASSERT_EQ(other.Delete(cancel.path.c_str(), headers)->status, 200);
    // Half the hold time at most, so an answer that came only because the hold ran out would be
    // too late.
    ASSERT_EQ(held.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    const QJsonObject result = held.get().value(QStringLiteral("result")).toObject();
    EXPECT_EQ(result.value(QStringLiteral("err_code")).toString(), QStringLiteral("cancelled"));
    EXPECT_TRUE(gone(pids.first()));
}

// How the job is brought to its end, and the error code this must give.
struct GroupRow
{
    const char* name;
    QStringList arguments;
    bool cancel;  // else the time limit ends the job
    const char* errorCode;
};

class GroupKill : public OfficeTest, public ::testing::WithParamInterface<GroupRow>
{
};

// The stand-in starts a child that would outlive it, and waits.
TEST_P(GroupKill, EndingAJobEndsTheOfficeProgramAndEveryProcessItStarted)
{
    // Notes two ids: $$ is the script's shell and $! the sleep it started in the background.
    // Without wait the shell would end by itself and there would be no program left to stop.
    startWithOffice("sleep 120 &\necho $$ $! > \"$bin/pids\"\nwait\n", GetParam().arguments);
    const QString jobId = commitOfficeJob();
    const QList<qint64> pids = notedPids(QStringLiteral("pids"));
    ASSERT_EQ(pids.size(), 2);
    if (GetParam().cancel) {
        Call cancel = getCall("/api/v5/cancel/" + jobId.toStdString());
        cancel.method = "DELETE";
        ASSERT_EQ(send(cancel).status, 200);
    }
    const QJsonObject result = waitForJob(jobId).value(QStringLiteral("result")).toObject();
    EXPECT_EQ(result.value(QStringLiteral("err_code")).toString(), QLatin1String(GetParam().errorCode));
    // Killing only the program the service started would leave the sleep running for two minutes,
    // so both ids have to be gone.
    EXPECT_TRUE(gone(pids.at(0))) << "the office program";
    EXPECT_TRUE(gone(pids.at(1))) << "its child";
}

INSTANTIATE_TEST_SUITE_P(Endings, GroupKill,
                         ::testing::Values(GroupRow{"timeLimit", {"--office-timeout", "1"}, false, "timeout"},
                                           GroupRow{"cancel", {}, true, "cancelled"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(OfficeTest, OfficeProgramsOwnMessageExplainsAMissingResult)
{
    // Writes one line to each output stream and ends with status 0 but without a file. The job's
    // message must contain both lines, joined by " / ".
    startWithOffice("echo 'Error: source file could not be loaded'\necho second line >&2\nexit 0\n");
    const QJsonObject result = waitForJob(commitOfficeJob()).value(QStringLiteral("result")).toObject();
    EXPECT_EQ(result.value(QStringLiteral("err_code")).toString(), QStringLiteral("conversion_failed"));
    EXPECT_EQ(result.value(QStringLiteral("msg")).toString(),
              QStringLiteral("the office program made no result: Error: source file could not be loaded / second line"));
}

TEST_F(OfficeTest, TerminationDuringAConversionLeavesNoProcessAndNoStore)
{
    startWithOffice("sleep 120 &\necho $$ $! > \"$bin/pids\"\nwait\n");
    commitOfficeJob();
    const QList<qint64> pids = notedPids(QStringLiteral("pids"));
    ASSERT_EQ(pids.size(), 2);
    // The store of the service from SetUp is already gone, so the one directory left belongs to
    // the service under test.
    ASSERT_EQ(storeDirectories().size(), 1);

    QProcess& process = m_service->process();
    QElapsedTimer stopping;
    stopping.start();
    // Asked to stop directly and not through stopAndCollectOutput, so that only the stop is timed.
    process.terminate();
    ASSERT_TRUE(process.waitForFinished(processTimeoutMs));
    EXPECT_LT(stopping.elapsed(), 2000);
    EXPECT_EQ(process.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(process.exitCode(), 0);
    EXPECT_TRUE(gone(pids.at(0))) << "the office program";
    EXPECT_TRUE(gone(pids.at(1))) << "its child";
    EXPECT_TRUE(storeDirectories().isEmpty()) << storeDirectories().join(QLatin1Char(' ')).toStdString();
}
#endif

// --- the office suite itself ----------------------------------------------------------------

#if defined(Q_OS_LINUX)

// A small document the office suite reads: RTF, written by hand.
QByteArray richText(const QByteArray& words)
{
    // The smallest frame that names a font and a size around the words. RTF gives sizes in half
    // points, so fs24 is 12 points.
    return "{\\rtf1\\ansi{\\fonttbl{\\f0 DejaVu Sans;}}\\f0\\fs24 " + words + "\\par}";
}

// Runs only where LibreOffice is installed (CI installs it).
class RealOfficeTest : public PdfTest
{
protected:
    void SetUp() override
    {
        if (QStandardPaths::findExecutable(QStringLiteral("soffice")).isEmpty())
            GTEST_SKIP() << "LibreOffice is not installed";
        PdfTest::SetUp();
    }

    // Processes whose command line names a path in this test's temporary directory: the
    // office suite's, which run on a copy and a profile inside the service's store.
    QList<qint64> processesInTheStore() const
    {
        // Goes through the numbered directories of /proc and searches each command line as raw
        // bytes, in which a NUL stands between arguments. The service itself is not found this
        // way: it gets the directory through TMPDIR and not as an argument.
        QList<qint64> found;
        const QByteArray directory = m_temporary.path().toUtf8();
        for (const QString& entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
            bool isPid = false;
            const qint64 pid = entry.toLongLong(&isPid);
            QFile commandLine(QStringLiteral("/proc/%1/cmdline").arg(entry));
            if (isPid && commandLine.open(QIODevice::ReadOnly) && commandLine.readAll().contains(directory))
                found.append(pid);
        }
        return found;
    }

    QString commit(const QByteArray& words)
    {
        // Uploads the words as an RTF document and returns the job's id without waiting for its
        // end.
        const QString fileId = upload(richText(words), QStringLiteral("rtf"));
        return send(commitCall(fileId, QStringLiteral("pdf"))).json().value(QStringLiteral("jobid")).toString();
    }

    // The first start of a profile takes the suite a while, more so on a loaded machine.
    static constexpr int officeJobTimeoutMs = 120000;
};

// Each conversion has a profile of its own, so they do not wait for one another's lock.
TEST_F(RealOfficeTest, DocumentsConvertAtOnceEachInAProfileOfItsOwn)
{
    const QList<QByteArray> words = {"Alpha office words", "Beta office words", "Gamma office words"};
    QStringList jobIds;
    for (const QByteArray& text : words)
        jobIds.append(commit(text));
    for (int i = 0; i < words.size(); ++i) {
        const QJsonObject result = waitForJob(jobIds.at(i), officeJobTimeoutMs).value(QStringLiteral("result")).toObject();
        ASSERT_EQ(result.value(QStringLiteral("result_code")).toInt(-1), 0)
            << QJsonDocument(result).toJson().toStdString();
        const QString fileId = result.value(QStringLiteral("result_files")).toArray().at(0).toObject()
                                   .value(QStringLiteral("fileid")).toString();
        const QByteArray pdf = send(getCall("/api/v5/download/" + jobIds.at(i).toStdString() + '/'
                                            + fileId.toStdString()))
                                   .body;
        const QString path = m_files.filePath(QStringLiteral("office%1.pdf").arg(i));
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(pdf);
        file.close();
        // Each PDF has to contain its own words, so results that were mixed up between the jobs
        // would show.
        EXPECT_TRUE(text(path).contains(QString::fromLatin1(words.at(i)))) << text(path).toStdString();
    }
}

TEST_F(RealOfficeTest, OfficeSuitesOwnMessageExplainsAMissingResult)
{
    // A ZIP signature and nothing a word processor can read.
    const QString fileId = upload("PK\x03\x04 a document it is not", QStringLiteral("docx"));
    const QString jobId = send(commitCall(fileId, QStringLiteral("pdf"))).json().value(QStringLiteral("jobid")).toString();
    const QJsonObject result = waitForJob(jobId, officeJobTimeoutMs).value(QStringLiteral("result")).toObject();
    EXPECT_EQ(result.value(QStringLiteral("err_code")).toString(), QStringLiteral("conversion_failed"));
    // Only the service's own beginning is compared; what the suite says after it may differ
    // between releases.
    EXPECT_TRUE(result.value(QStringLiteral("msg")).toString().startsWith(QLatin1String("the office program made no result: ")))
        << QJsonDocument(result).toJson().toStdString();
}

TEST_F(RealOfficeTest, TerminationDuringAConversionLeavesNoOfficeProcessAndNoStore)
{
    commit("interrupted");
    const QDeadlineTimer deadline(officeJobTimeoutMs);
    // Waits until the suite is really running. Stopped earlier, the service would have no process
    // to clear away and the test would prove nothing.
    while (!deadline.hasExpired() && processesInTheStore().isEmpty())
        QThread::msleep(10);
    ASSERT_FALSE(processesInTheStore().isEmpty()) << "the office suite never started";

    QProcess& process = m_service->process();
    process.terminate();
    ASSERT_TRUE(process.waitForFinished(processTimeoutMs));
    EXPECT_EQ(process.exitCode(), 0);
    const QDeadlineTimer gone(processTimeoutMs);
    // The processes may take a moment to disappear after the service has ended, so they are looked
    // for repeatedly.
    while (!gone.hasExpired() && !processesInTheStore().isEmpty())
        QThread::msleep(20);
    EXPECT_TRUE(processesInTheStore().isEmpty());
    EXPECT_TRUE(storeDirectories().isEmpty()) << storeDirectories().join(QLatin1Char(' ')).toStdString();
}
#endif

// --- binding --------------------------------------------------------------------------------

TEST_F(ConvdTest, SecondServiceOnATakenPortSaysSoAndEnds)
{
    QProcess second;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("ZNCONVD_SECRET_KEY"), secretKey);
    second.setProcessEnvironment(environment);
    // Asks for the very port the fixture's service holds, not for port 0 as the other services do.
    second.start(programPath(QStringLiteral("zn-convd")),
                 {QStringLiteral("--listen"), QStringLiteral("127.0.0.1:%1").arg(m_service->port()),
                  QStringLiteral("--access-key"), accessKey});
    // The second program has to give up by itself; one that kept trying for the port would fail
    // here.
    ASSERT_TRUE(second.waitForFinished(processTimeoutMs));
    EXPECT_EQ(second.exitCode(), 1);
    const QByteArray error = second.readAllStandardError();
    EXPECT_TRUE(error.contains("address already in use")) << error.toStdString();
    EXPECT_FALSE(second.readAllStandardOutput().contains("listening"));
    // The first one still serves.
    EXPECT_EQ(send(startUploadCall("still here", QStringLiteral("txt"))).status, 200);
}

// --- injected faults ------------------------------------------------------------------------

struct FaultRow
{
    // A fault in the form of the command line: the kind of request, its number and what to do. The
    // check gets a function that sends a request of that kind each time it is called.
    const char* name;
    const char* fault;
    // Checks the faulty reply of a conversion's first request of the kind, then that the
    // next one is sound.
    std::function<void(ConvdTest&, const std::function<Reply()>& request)> check;
    const char* kind;
};

class FaultCheck : public ConvdTest, public ::testing::WithParamInterface<FaultRow>
{
};

TEST_P(FaultCheck, FaultIsInjectedIntoTheRequestItNames)
{
    startService({QStringLiteral("--fault"), QString::fromLatin1(GetParam().fault)});
    // Everything before the faulty kind goes as usual.
    const QByteArray document(300, 'r');
    const QString kind = QString::fromLatin1(GetParam().kind);
    std::function<Reply()> request;
    // Prepares a function that sends the faulty kind and takes care not to use up its count
    // beforehand. The upload case sends nothing in advance, the query case never asks about the
    // job, and the download case waits with queries but downloads nothing, which is why convert()
    // is not used here.
    if (kind == QLatin1String("upload")) {
        request = [this, document] { return send(startUploadCall(document, QStringLiteral("bin"))); };
    } else {
        const QString fileId = upload(document, QStringLiteral("bin"));
        const QString jobId = send(commitCall(fileId, QStringLiteral("bin"))).json().value(QStringLiteral("jobid")).toString();
        if (kind == QLatin1String("query")) {
            request = [this, jobId] { return send(getCall("/api/v5/query/" + jobId.toStdString())); };
        } else {
            const QJsonObject result = waitForJob(jobId).value(QStringLiteral("result")).toObject();
            const QString resultId = result.value(QStringLiteral("result_files")).toArray().at(0).toObject()
                                         .value(QStringLiteral("fileid")).toString();
            request = [this, jobId, resultId] {
                // Asks for bytes 100 to 199 of the 300, so that a reply which ignores the range
                // can be told from a proper one by status and length.
                return send(getCall("/api/v5/download/" + jobId.toStdString() + '/' + resultId.toStdString(),
                                    "bytes=100-199"));
            };
        }
    }
    GetParam().check(*this, request);
}

// Number 1 means the first request of the kind, 2 only the second, and 0 every one. Faults that
// break off the connection or the body show as status 0 at the client. Apart from the row for
// every request, each also sends a sound request after the fault.
INSTANTIATE_TEST_SUITE_P(
    Faults, FaultCheck,
    ::testing::Values(
        FaultRow{"status", "query:1:status=503",
                 [](ConvdTest&, const std::function<Reply()>& request) {
                     const Reply faulty = request();
                     EXPECT_EQ(faulty.status, 503);
                     EXPECT_EQ(faulty.json().value(QStringLiteral("msg")).toString(), QStringLiteral("an injected fault"));
                     EXPECT_EQ(request().status, 200);
                 },
                 "query"},
        FaultRow{"statusWithRetryAfter", "query:1:status=503,retry-after=2",
                 [](ConvdTest&, const std::function<Reply()>& request) {
                     const Reply faulty = request();
                     EXPECT_EQ(faulty.status, 503);
                     EXPECT_EQ(faulty.header("Retry-After"), QStringLiteral("2"));
                     const Reply sound = request();
                     EXPECT_EQ(sound.status, 200);
                     EXPECT_TRUE(sound.header("Retry-After").isEmpty());
                 },
                 "query"},
        FaultRow{"hangUpBeforeTheReply", "upload:1:hangup",
                 [](ConvdTest&, const std::function<Reply()>& request) {
                     EXPECT_EQ(request().status, 0);
                     EXPECT_EQ(request().status, 200);
                 },
                 "upload"},
        FaultRow{"everyRequest", "query:0:status=500",
                 [](ConvdTest&, const std::function<Reply()>& request) {
                     EXPECT_EQ(request().status, 500);
                     EXPECT_EQ(request().status, 500);
                 },
                 "query"},
        FaultRow{"secondRequestOnly", "upload:2:status=502",
                 [](ConvdTest&, const std::function<Reply()>& request) {
                     EXPECT_EQ(request().status, 200);
                     EXPECT_EQ(request().status, 502);
                     EXPECT_EQ(request().status, 200);
                 },
                 "upload"},
        FaultRow{"malformed", "query:1:malformed",
                 [](ConvdTest&, const std::function<Reply()>& request) {
                     const Reply faulty = request();
                     EXPECT_EQ(faulty.status, 200);
                     QJsonParseError error;
                     QJsonDocument::fromJson(faulty.body, &error);
                     EXPECT_NE(error.error, QJsonParseError::NoError) << faulty.body.toStdString();
                 },
                 "query"},
        FaultRow{"empty", "upload:1:empty",
                 [](ConvdTest&, const std::function<Reply()>& request) {
                     const Reply faulty = request();
                     EXPECT_EQ(faulty.status, 200);
                     EXPECT_TRUE(faulty.body.isEmpty());
                 },
                 "upload"},
        FaultRow{"dropBeforeTheBody", "download:1:drop",
                 [](ConvdTest&, const std::function<Reply()>& request) {
                     EXPECT_EQ(request().status, 0);  // no complete reply
                     const Reply sound = request();
                     EXPECT_EQ(sound.status, 206);
                     EXPECT_EQ(sound.body, QByteArray(100, 'r'));
                 },
                 "download"},
        FaultRow{"cutInTheMiddle", "download:1:cut",
                 [](ConvdTest&, const std::function<Reply()>& request) {
                     EXPECT_EQ(request().status, 0);
                     EXPECT_EQ(request().status, 206);
                 },
                 "download"},
        FaultRow{"rangeIgnored", "download:1:norange",
                 [](ConvdTest&, const std::function<Reply()>& request) {
                     const Reply whole = request();
                     EXPECT_EQ(whole.status, 200);
                     EXPECT_EQ(whole.body, QByteArray(300, 'r'));
                     EXPECT_EQ(request().status, 206);
                 },
                 "download"}),
    [](const auto& info) { return std::string(info.param.name); });

// A host's own test may run the service in its process and add faults while it serves.
TEST(InProcessService, FaultAddedWhileServingMeetsTheNextRequestsOfItsKind)
{
    ZnServiceSettings settings;
    settings.accessKey = accessKey;
    settings.secretKey = secretKey;
    // No process and no command line here: the settings are filled in directly, and the port is
    // asked of the object once it has started.
    ZnConversionService service(settings);
    QString error;
    ASSERT_TRUE(service.start(&error)) << error.toStdString();
    httplib::Client client("127.0.0.1", service.port());
    // Signs each query anew and reduces the answer to its status, with 0 for no reply. The job
    // does not exist, so 404 is the sound answer.
    const auto query = [&client] {
        Call call = ConvdTest::getCall("/api/v5/query/Jnone");
        const auto result = client.Get(call.path.c_str(), ConvdTest::signedHeaders(call));
        return result ? result->status : 0;
    };
    EXPECT_EQ(query(), 404);
    // Requests are counted from the start: this one is meant for the third query.
    QString parseError;
    const std::optional<ZnFault> fault = ZnFault::parse(QStringLiteral("query:3:status=503"), &parseError);
    ASSERT_TRUE(fault) << parseError.toStdString();
    service.addFault(*fault);
    // The query before the fault was added counts as the first, so this is the second and still
    // sound. The next is the third and gets the 503, and the fourth is normal again.
    EXPECT_EQ(query(), 404);
    EXPECT_EQ(query(), 503);
    EXPECT_EQ(query(), 404);
    service.stop();
}

TEST_F(ConvdTest, EveryRequestHasALogLineWithoutSecrets)
{
    const Conversion conversion = convert("logged", QStringLiteral("txt"), QStringLiteral("html"));
    const QByteArray log = m_service->stopAndCollectOutput();
    // Has to match a whole line, which the multiline option makes possible by letting ^ and $
    // stand at line ends. It demands method, path, status, bytes in and out, and the time, with
    // nothing after it.
    static const QRegularExpression line(
        QStringLiteral("^zn-convd: (GET|PUT|POST|DELETE) /api/v5/\\S+ \\d{3} in \\d+ B out \\d+ B \\d+ ms$"),
        QRegularExpression::MultilineOption);
    EXPECT_GE(QString::fromUtf8(log).count(line), 5) << log.toStdString();  // start, block, end, commit, query...
    EXPECT_TRUE(log.contains("POST /api/v5/commit/test 200 in ")) << log.toStdString();
    EXPECT_TRUE(log.contains("GET /api/v5/download/" + conversion.jobId.toUtf8())) << log.toStdString();
    // Every Authorization header begins with "TEZ:", so the log must contain neither a signature
    // in that form nor the secret.
    EXPECT_FALSE(log.contains("TEZ:"));
    EXPECT_FALSE(log.contains(secretKey.toUtf8()));
}

} // namespace
