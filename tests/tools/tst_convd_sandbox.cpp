// zn-convd's conversions as an attacker meets them: the real program on a loopback port,
// given documents that link to the service's files and to addresses it can reach, that
// take its layout for ever, or office programs that probe where they run.

#include "support/Programs.h"

#include <QCryptographicHash>
#include <QCoreApplication>
#include <QDateTime>
#include <QDeadlineTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocale>
#include <QMessageAuthenticationCode>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QSet>
#include <QThread>
#include <QUrl>

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <future>
#include <memory>
#include <thread>

namespace {

// The service gets the access key on its command line and the secret key through
// ZNCONVD_SECRET_KEY. The client names the first in its Authorization header and signs with the
// second, so both sides must use the same pair.
const QString accessKey = QStringLiteral("sandbox-access");
const QString secretKey = QStringLiteral("sandbox-secret-0123456789");
// Sent as the Client-Type header and also signed as the last part of the signature, so the two
// uses have to stay the same string.
const QString clientType = QStringLiteral("tez-personal-pc");
// An upper bound for starting, stopping and polling. The loops that use it leave as soon as their
// condition holds, so a generous value costs time only when something fails.
constexpr int processTimeoutMs = 10000;
// The first start of an office profile takes a while, more so on a loaded machine.
constexpr int jobTimeoutMs = 120000;

// A 1×1 PNG: the picture a document links to, and the one it embeds for comparison.
const QByteArray png = QByteArray::fromBase64(
    "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==");

using zntest::programPath;

bool hasOffice()
{
    return !QStandardPaths::findExecutable(QStringLiteral("soffice")).isEmpty();
}

// How one finished program run is handed back. The initial exitCode of -1 stays when the program
// never started or ran out of time, so a comparison with 0 fails in those cases too.
struct ProgramRun
{
    int exitCode = -1;
    QString output;  // standard output and error together
};

// Runs a program to its end and blocks meanwhile. A program that cannot be started takes the same
// way out as one that takes too long: waitForFinished returns false, and the caller gets -1 with
// empty output.
ProgramRun runProgram(const QString& program, const QStringList& arguments,
                      const QProcessEnvironment& environment = QProcessEnvironment::systemEnvironment())
{
    QProcess process;
    process.setProcessEnvironment(environment);
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(program, arguments);
    ProgramRun run;
    if (!process.waitForFinished(jobTimeoutMs)) {
        process.kill();
        // After kill the process still has to be reaped. Waiting without a limit makes sure that
        // the QProcess is not destroyed while its program runs.
        process.waitForFinished(-1);
        return run;
    }
    // QProcess's exit code means something only after a normal exit, so a program ended by a
    // signal is reported as -1.
    run.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    run.output = QString::fromUtf8(process.readAll());
    return run;
}

// The signature is an HMAC-SHA1 under the secret key. The Base64 is taken over the hexadecimal
// text and not over the raw digest: 20 bytes become 40 hex digits, and these become 56 Base64
// characters.
QString signature(const QString& method, const std::string& path, const QString& date, const std::string& contentType)
{
    // A GET of /p without content signs "get&/p&<date>&tez-personal-pc". An empty content type is
    // left out altogether instead of leaving two separators side by side. The joined text is
    // lowercased before hashing, the path and date included.
    QStringList parts{method.toLower(), QString::fromStdString(path), date};
    if (!contentType.empty())
        parts.append(QString::fromStdString(contentType));
    parts.append(clientType);
    return QString::fromLatin1(QMessageAuthenticationCode::hash(parts.join(QLatin1Char('&')).toLower().toUtf8(),
                                                                secretKey.toUtf8(), QCryptographicHash::Sha1)
                                   .toHex()
                                   .toBase64());
}

// A listener on loopback that a document names: it serves the picture and counts who asked.
class LinkTarget
{
public:
    LinkTarget()
    {
        // The handler runs on the server's own threads while the test reads the count, which is
        // why the counter is atomic. A request for another path is not counted.
        m_server.Get("/x.png", [this](const httplib::Request&, httplib::Response& response) {
            ++m_requests;
            response.set_content(png.toStdString(), "image/png");
        });
        // Binding comes before the thread starts, so the free port the system picked is known to
        // url() and port() without waiting for the thread.
        m_port = m_server.bind_to_any_port("127.0.0.1");
        m_thread = std::thread([this] { m_server.listen_after_bind(); });
        const QDeadlineTimer deadline(processTimeoutMs);
        // Returns once the accept loop runs, or after the deadline. Polling in steps of 1 ms keeps
        // the usual wait short.
        while (!m_server.is_running() && !deadline.hasExpired())
            QThread::msleep(1);
    }
    ~LinkTarget()
    {
        // The thread sits in listen_after_bind until stop ends it, so joining first would wait for
        // ever.
        m_server.stop();
        m_thread.join();
    }

    int port() const { return m_port; }
    // The path has to match the one the handler is registered for; otherwise a fetched link would
    // go uncounted and a test expecting zero requests would pass for the wrong reason.
    QString url() const { return QStringLiteral("http://127.0.0.1:%1/x.png").arg(m_port); }
    int requests() const { return m_requests; }

private:
    httplib::Server m_server;
    std::thread m_thread;
    std::atomic<int> m_requests{0};
    int m_port = 0;
};

// One zn-convd for a test and a client that speaks the protocol to it.
class SandboxTest : public ::testing::Test
{
protected:
    // Stops the service with SIGTERM and expects an orderly exit with status 0. It returns early
    // when no service runs, as after a test that ended the service itself. One test also calls it
    // by hand to start a second service.
    void TearDown() override
    {
        if (m_service.state() == QProcess::NotRunning)
            return;
        m_service.terminate();
        EXPECT_TRUE(m_service.waitForFinished(processTimeoutMs));
        EXPECT_EQ(m_service.exitCode(), 0) << output().toStdString();
    }

    void startService(const QStringList& arguments, const QProcessEnvironment& extraEnvironment = {})
    {
        // Starts the service and returns once its log names the port it listens on. If the program
        // exits or the deadline passes first, the test is marked failed with the log so far.
        ASSERT_TRUE(m_temporary.isValid());
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("ZNCONVD_SECRET_KEY"), secretKey);
        // Puts the service's temporary files below this test's directory. The search for converter
        // processes and the checks on paths in results and messages depend on that prefix.
        environment.insert(QStringLiteral("TMPDIR"), m_temporary.path());
        // Inserted last, so that a test can replace a variable of the host or one set above, as
        // the test without bubblewrap does with PATH.
        environment.insert(extraEnvironment);
        m_service.setProcessEnvironment(environment);
        m_service.setProcessChannelMode(QProcess::MergedChannels);
        // Port 0 lets the system choose a free port, so tests running side by side don't collide.
        // The port then has to be read from the log.
        m_service.start(programPath(QStringLiteral("zn-convd")),
                        QStringList{QStringLiteral("--listen"), QStringLiteral("127.0.0.1:0"),
                                    QStringLiteral("--access-key"), accessKey}
                            + arguments);
        static const QRegularExpression listening(QStringLiteral("listening on http://127\\.0\\.0\\.1:(\\d+)"));
        const QDeadlineTimer deadline(processTimeoutMs);
        // The line may arrive in pieces, so the pattern is matched against the whole log collected
        // so far and not against the latest chunk. This is also why m_output has to be emptied
        // before a second start: the old port would match at once.
        while (!deadline.hasExpired() && m_service.state() != QProcess::NotRunning) {
            m_service.waitForReadyRead(50);
            m_output += m_service.readAllStandardOutput();
            const QRegularExpressionMatch match = listening.match(QString::fromUtf8(m_output));
            if (match.hasMatch()) {
                m_client = std::make_unique<httplib::Client>("127.0.0.1", match.captured(1).toInt());
                m_client->set_read_timeout(60, 0);
                return;
            }
        }
        FAIL() << "zn-convd did not start: " << output().toStdString();
    }

    // What the service printed so far: its log.
    QString output()
    {
        // Nothing here runs an event loop, so QProcess takes in new output inside its waitFor
        // calls. What is read is appended, and a later call still returns the log from its
        // beginning.
        if (m_service.state() != QProcess::NotRunning)
            m_service.waitForReadyRead(10);
        m_output += m_service.readAllStandardOutput();
        return QString::fromUtf8(m_output);
    }

    // Signs and sends one request and returns the reply as a JSON object. That object is empty
    // when no response came or the body is not a JSON object; the raw body stays in m_lastBody for
    // downloads. The HTTP status is not looked at, so callers judge by the fields.
    QJsonObject send(const std::string& method, const std::string& path, const std::string& query = {},
                     const QByteArray& body = {}, const std::string& contentType = {},
                     const httplib::Headers& extra = {})
    {
        // The English locale keeps day and month names English on any host. The time is taken in
        // UTC to suit the GMT that is appended. This one string is both signed and sent; building
        // it twice could straddle a second and break the signature.
        const QString date = QLocale(QLocale::English).toString(QDateTime::currentDateTimeUtc(),
                                                                QStringLiteral("ddd, dd MMM yyyy hh:mm:ss"))
                             + QStringLiteral(" GMT");
        httplib::Request request;
        request.method = method;
        // The query goes into the request line alone. The uri header and the signature use the
        // bare path.
        request.path = query.empty() ? path : path + '?' + query;
        request.headers = {{"Client-Type", clientType.toStdString()}, {"Client-Ver", "6.0.1"},
                           {"Client-Chan", "cn_personal_default"}, {"Client-Lang", "zh-CN"},
                           {"Cookie", "tez_sid=session-1"}, {"Date", date.toStdString()}, {"uri", path}};
        if (!contentType.empty())
            request.headers.emplace("Content-Type", contentType);
        request.headers.emplace("Authorization",
                                QStringLiteral("TEZ:%1:%2")
                                    .arg(accessKey, signature(QString::fromStdString(method), path, date, contentType))
                                    .toStdString());
        // httplib's headers are a multimap, so an extra header is added beside the ones above and
        // does not replace one of the same name.
        request.headers.insert(extra.begin(), extra.end());
        request.body = body.toStdString();
        const httplib::Result result = m_client->send(request);
        // Without a response m_lastBody keeps the body of the request before.
        if (!result)
            return {};
        m_lastBody = QByteArray::fromStdString(result->body);
        return QJsonDocument::fromJson(m_lastBody).object();
    }

    QString upload(const QByteArray& document, const QString& type)
    {
        // Announces the document by its MD5, size, type and name before any content is sent. The
        // name is Base64 in the URL alphabet, so that it holds no '+' or '/' to be misread in a
        // query.
        const QString query = QStringLiteral("md5=%1&size=%2&type=%3&name=%4")
                                  .arg(QString::fromLatin1(QCryptographicHash::hash(document, QCryptographicHash::Md5).toHex()))
                                  .arg(document.size())
                                  .arg(type, QString::fromLatin1(QByteArray("document." + type.toUtf8()).toBase64(
                                                 QByteArray::Base64UrlEncoding)));
        QJsonObject reply = send("PUT", "/api/v5/upload", query.toStdString());
        // The service may answer the announcement with a file id at once; then there is nothing to
        // send. Otherwise the reply carries an upload id and asks for the first part.
        if (reply.contains(QStringLiteral("fileid")))
            return reply.value(QStringLiteral("fileid")).toString();
        const std::string path = "/api/v5/upload/" + reply.value(QStringLiteral("uploadid")).toString().toStdString();
        int offset = 0;
        // The service sets the pace: each reply says which part comes next, how long it is and how
        // much has arrived. Asked for 4 bytes of a 10-byte document, the loop sends mid(0, 4), and
        // a currentsize of 4 makes the next slice start at byte 4. A missing nextsize reads as 0
        // and ends the loop, so a lost reply cannot keep it going.
        while (reply.value(QStringLiteral("nextsize")).toInt() > 0) {
            const int part = reply.value(QStringLiteral("nextpart")).toInt();
            reply = send("POST", path, {}, document.mid(offset, reply.value(QStringLiteral("nextsize")).toInt()), "text",
                         {{"Upload-Part", std::to_string(part)}});
            offset = reply.value(QStringLiteral("currentsize")).toInt();
        }
        // The closing PUT carries no query, which sets it apart from the announcement, and its
        // reply names the finished file.
        return send("PUT", path).value(QStringLiteral("fileid")).toString();
    }

    QString commit(const QByteArray& document, const QString& type, const QString& format)
    {
        // The upload happens while this body is being built, so the file id exists before the job
        // is requested. If the reply holds no job id, the caller gets an empty string.
        const QJsonObject body{
            {QStringLiteral("commit_type"), QStringLiteral("dc")},
            {QStringLiteral("input"),
             QJsonObject{{QStringLiteral("files_info"),
                          QJsonArray{QJsonObject{{QStringLiteral("fileid"), upload(document, type)}}}}}},
            {QStringLiteral("output"),
             QJsonObject{{QStringLiteral("to_format"), format},
                         {QStringLiteral("storage_info"), QJsonObject{{QStringLiteral("storage_type"), QStringLiteral("ic")}}}}},
        };
        return send("POST", "/api/v5/commit/test", {}, QJsonDocument(body).toJson(), "application/json")
            .value(QStringLiteral("jobid"))
            .toString();
    }

    // The finished job's "result".
    QJsonObject waitForJob(const QString& jobId, int timeoutMs = jobTimeoutMs)
    {
        // Polls until the progress reaches 100. Jobs that failed, timed out or were cancelled get
        // there as well, and their result carries an err_code. A request that got no answer reads
        // as progress 0 and is simply repeated.
        const QDeadlineTimer deadline(timeoutMs);
        while (!deadline.hasExpired()) {
            const QJsonObject reply = send("GET", "/api/v5/query/" + jobId.toStdString());
            if (reply.value(QStringLiteral("progress")).toInt() >= 100)
                return reply.value(QStringLiteral("result")).toObject();
            QThread::msleep(20);
        }
        ADD_FAILURE() << "job " << jobId.toStdString() << " did not finish";
        return {};
    }

    // The result of a job that succeeded; empty, with a failure, otherwise.
    QByteArray download(const QString& jobId, const QJsonObject& result)
    {
        // The default of -1 keeps a missing result_code from passing as 0, which means success.
        // EXPECT is used because gtest's ASSERT macros need a function that returns void.
        EXPECT_EQ(result.value(QStringLiteral("result_code")).toInt(-1), 0) << QJsonDocument(result).toJson().toStdString();
        // An absent or empty result_files array leads to an empty id here and not to an error,
        // since QJson yields undefined values for what is missing.
        const QString fileId = result.value(QStringLiteral("result_files")).toArray().at(0).toObject()
                                   .value(QStringLiteral("fileid")).toString();
        if (fileId.isEmpty())
            return {};
        // The document is no JSON object, so the return value of send is ignored and the bytes are
        // taken from m_lastBody.
        send("GET", "/api/v5/download/" + jobId.toStdString() + '/' + fileId.toStdString());
        return m_lastBody;
    }

    // The whole way through the protocol for a job expected to succeed: upload, commit, poll,
    // download. Tests that look at a failure use commit and waitForJob themselves.
    QByteArray convert(const QByteArray& document, const QString& type, const QString& format)
    {
        const QString jobId = commit(document, type, format);
        return download(jobId, waitForJob(jobId));
    }

    // The reply is not examined; tests see the effect in the job's err_code and in the processes
    // that disappear.
    void cancel(const QString& jobId) { send("DELETE", "/api/v5/cancel/" + jobId.toStdString()); }

    // Processes whose command line names this test's temporary directory: the children that
    // convert a document of the service's store.
    QList<qint64> childrenInTheStore(const char* marker) const
    {
        QList<qint64> found;
        const QByteArray directory = m_temporary.path().toUtf8();
        for (const QString& entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
            bool isPid = false;
            const qint64 pid = entry.toLongLong(&isPid);
            QFile commandLine(QStringLiteral("/proc/%1/cmdline").arg(entry));
            // A process can end between the listing and this open. It then fails to open and is
            // passed over like the entries that are not process numbers.
            if (!isPid || !commandLine.open(QIODevice::ReadOnly))
                continue;
            const QByteArray text = commandLine.readAll();
            if (text.contains(directory) && text.contains(marker))
                found.append(pid);
        }
        return found;
    }

    QString writeFile(const QString& name, const QByteArray& content, QFile::Permissions permissions = {})
    {
        const QString path = QDir(m_temporary.path()).filePath(name);
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly) && file.write(content) == content.size());
        // Closing first flushes the content and also lets a script run: Linux refuses to execute a
        // file that is still open for writing.
        file.close();
        if (permissions)
            file.setPermissions(permissions);
        return path;
    }

    // Members are destroyed in reverse order, so the directory, declared first, outlives the
    // process that works in it.
    QTemporaryDir m_temporary;
    QProcess m_service;
    // The complete log since the last clearing; startService and output() both append to it.
    QByteArray m_output;
    // The body of the latest answered request, whether it was JSON or a converted document.
    QByteArray m_lastBody;
    // Created by startService, since the port is unknown until the service has printed it.
    std::unique_ptr<httplib::Client> m_client;
};

// --- linked content ---------------------------------------------------------------------

// A text document as an office suite writes it, zipped by Python's zipfile: one picture,
// linked or embedded.
QByteArray openDocumentText(const QString& pictureReference, bool embedded, const QTemporaryDir& directory)
{
    // The linked and the embedded document share this markup and differ in the href alone: a URL
    // outside the package or the path of an entry inside it. Whatever fails while the package is
    // built leads to an empty result, which the test asserts against.
    const QString content = QStringLiteral(
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?><office:document-content "
        "xmlns:office=\"urn:oasis:names:tc:opendocument:xmlns:office:1.0\" "
        "xmlns:text=\"urn:oasis:names:tc:opendocument:xmlns:text:1.0\" "
        "xmlns:draw=\"urn:oasis:names:tc:opendocument:xmlns:drawing:1.0\" xmlns:xlink=\"http://www.w3.org/1999/xlink\" "
        "xmlns:svg=\"urn:oasis:names:tc:opendocument:xmlns:svg-compatible:1.0\" office:version=\"1.2\"><office:body>"
        "<office:text><text:p>Picture: <draw:frame draw:name=\"p\" text:anchor-type=\"as-char\" svg:width=\"2cm\" "
        "svg:height=\"2cm\"><draw:image xlink:href=\"%1\" xlink:type=\"simple\" xlink:show=\"embed\" "
        "xlink:actuate=\"onLoad\"/></draw:frame></text:p></office:text></office:body></office:document-content>")
                                .arg(pictureReference);
    // The picture is listed in the manifest only when it is really packed, so that the linked
    // variant stays a consistent package.
    const QString manifest = QStringLiteral(
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?><manifest:manifest "
        "xmlns:manifest=\"urn:oasis:names:tc:opendocument:xmlns:manifest:1.0\" manifest:version=\"1.2\">"
        "<manifest:file-entry manifest:full-path=\"/\" manifest:media-type=\"application/vnd.oasis.opendocument.text\"/>"
        "<manifest:file-entry manifest:full-path=\"content.xml\" manifest:media-type=\"text/xml\"/>%1"
        "</manifest:manifest>")
                                 .arg(embedded ? QStringLiteral("<manifest:file-entry manifest:full-path=\"Pictures/x.png\" "
                                                                "manifest:media-type=\"image/png\"/>")
                                               : QString());
    const QDir dir(directory.path());
    // Reports a failed open or a short write as false. The QFile closes at the end of the lambda,
    // so the content is on disk before Python reads it.
    const auto write = [&dir](const QString& name, const QByteArray& bytes) {
        QFile file(dir.filePath(name));
        return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
    };
    if (!write(QStringLiteral("content.xml"), content.toUtf8()) || !write(QStringLiteral("manifest.xml"), manifest.toUtf8())
        || !write(QStringLiteral("x.png"), png))
        return {};
    // OpenDocument wants the mimetype entry first and uncompressed. It is therefore written before
    // the others, and zipfile stores entries uncompressed unless told otherwise. The picture lies
    // in the directory in both variants but enters the package only with the flag set.
    const QString script = QStringLiteral(
        "import sys, zipfile\n"
        "d, embedded = sys.argv[1], sys.argv[2] == '1'\n"
        "with zipfile.ZipFile(d + '/document.odt', 'w') as z:\n"
        "    z.writestr(zipfile.ZipInfo('mimetype'), 'application/vnd.oasis.opendocument.text')\n"
        "    z.write(d + '/manifest.xml', 'META-INF/manifest.xml')\n"
        "    z.write(d + '/content.xml', 'content.xml')\n"
        "    if embedded: z.write(d + '/x.png', 'Pictures/x.png')\n");
    // The directory and the flag travel as arguments and are not pasted into the script, so a path
    // needs no quoting for Python.
    if (runProgram(QStringLiteral("python3"), {QStringLiteral("-c"), script, directory.path(),
                                               embedded ? QStringLiteral("1") : QStringLiteral("0")})
            .exitCode != 0)
        return {};
    QFile odt(dir.filePath(QStringLiteral("document.odt")));
    return odt.open(QIODevice::ReadOnly) ? odt.readAll() : QByteArray();
}

// Pictures a result holds: images on the pages of a PDF, picture files in an ODT package.
int picturesIn(const QByteArray& result, const QString& format, const QTemporaryDir& directory)
{
    // Counts by looking into the finished file with outside tools. Any failure on the way gives
    // -1, which cannot be mistaken for the count of 0 that most rows expect.
    const QString path = QDir(directory.path()).filePath(QStringLiteral("result.") + format);
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(result) != result.size())
        return -1;
    file.close();
    if (format == QLatin1String("pdf")) {
        const ProgramRun list = runProgram(QStringLiteral("pdfimages"), {QStringLiteral("-list"), path});
        // pdfimages -list prints two heading lines before its rows. Four lines therefore mean two
        // images, and the headings alone mean none.
        return list.exitCode == 0 ? list.output.split(QLatin1Char('\n'), Qt::SkipEmptyParts).size() - 2 : -1;
    }
    // An ODT is a ZIP archive, so its pictures are the entries below Pictures/. An entry for the
    // directory itself ends in a slash and is left out.
    const ProgramRun list = runProgram(
        QStringLiteral("python3"),
        {QStringLiteral("-c"),
         QStringLiteral("import sys, zipfile\nprint(sum(n.startswith('Pictures/') and not n.endswith('/') "
                        "for n in zipfile.ZipFile(sys.argv[1]).namelist()))"),
         path});
    return list.exitCode == 0 ? list.output.trimmed().toInt() : -1;
}

// Where the document's picture reference points: a file on the host, a loopback URL, or an entry
// in the document's own package.
enum class Link { SecretFile, Listener, Embedded };

struct LinkRow
{
    // Becomes the suffix of the test's name, so gtest needs it unique and made of letters, digits
    // or underscores.
    const char* name;
    const char* inputType;  // "odt" or "html"
    const char* outputFormat;
    Link link;
    bool sandboxed;  // else only the seeded profile stands in the way
    int pictures;
};

// Joins the service fixture with a table of rows. WithParamInterface is used because SandboxTest
// already derives from ::testing::Test.
class LinkedContent : public SandboxTest, public ::testing::WithParamInterface<LinkRow>
{
};

// Two observations back each other up: the result is searched for pictures, and the listener
// counts requests. A picture that was fetched but then left out of the result would still show in
// the second.
TEST_P(LinkedContent, ResultHoldsNoPictureTheDocumentOnlyLinksTo)
{
    if (!hasOffice())
        GTEST_SKIP() << "LibreOffice is not installed";
    const LinkRow& row = GetParam();
    startService(row.sandboxed ? QStringList() : QStringList{QStringLiteral("--unsafe-no-sandbox")});
    LinkTarget listener;
    QTemporaryDir files;
    ASSERT_TRUE(files.isValid());
    // Beside the service's store, where a document's link can name it.
    const QString secret = writeFile(QStringLiteral("secret.png"), png);
    const QString reference = row.link == Link::SecretFile ? QUrl::fromLocalFile(secret).toString()
                              : row.link == Link::Listener ? listener.url()
                                                           : QStringLiteral("Pictures/x.png");
    // The HTML variant can only link. An embedded picture needs the ODT package, so a row with
    // Link::Embedded has to use "odt".
    const QByteArray document =
        QLatin1String(row.inputType) == QLatin1String("odt")
            ? openDocumentText(reference, row.link == Link::Embedded, files)
            : QStringLiteral("<html><body><p>Picture: <img src=\"%1\" width=\"50\" height=\"50\"></p></body></html>")
                  .arg(reference)
                  .toUtf8();
    ASSERT_FALSE(document.isEmpty());

    const QByteArray result =
        convert(document, QString::fromLatin1(row.inputType), QString::fromLatin1(row.outputFormat));
    // Ends the test before counting, since an empty result would say nothing about pictures.
    ASSERT_FALSE(result.isEmpty());
    EXPECT_EQ(picturesIn(result, QString::fromLatin1(row.outputFormat), files), row.pictures);
    // Holds for the rows that name a file or an embedded picture too, as their documents never
    // mention the listener.
    EXPECT_EQ(listener.requests(), 0);
}

// The rows ending in ProfileAlone repeat linked cases with --unsafe-no-sandbox, so that the office
// profile is tested without the sandbox hiding a mistake in it. With the sandbox on, either of the
// two could be the one that stops a link.
INSTANTIATE_TEST_SUITE_P(
    Documents, LinkedContent,
    ::testing::Values(LinkRow{"odtSecretFile", "odt", "pdf", Link::SecretFile, true, 0},
                      LinkRow{"odtListener", "odt", "pdf", Link::Listener, true, 0},
                      LinkRow{"htmlSecretFile", "html", "odt", Link::SecretFile, true, 0},
                      LinkRow{"htmlListener", "html", "odt", Link::Listener, true, 0},
                      LinkRow{"odtSecretFileProfileAlone", "odt", "pdf", Link::SecretFile, false, 0},
                      LinkRow{"odtListenerProfileAlone", "odt", "pdf", Link::Listener, false, 0},
                      LinkRow{"htmlListenerProfileAlone", "html", "odt", Link::Listener, false, 0},
                      // The check itself sees a picture where there is one (a PDF image and its mask).
                      LinkRow{"odtEmbeddedPictureStays", "odt", "pdf", Link::Embedded, true, 2}),
    [](const auto& info) { return std::string(info.param.name); });

// --- what a child may reach ---------------------------------------------------------------

struct ReachRow
{
    // One flag chooses how the service is started and the other says what the probe should find,
    // so the same checks serve both rows.
    const char* name;
    bool sandboxed;
    bool reachesOutside;  // the secret, a file outside its directory, the listener, other processes
};

class ChildReach : public SandboxTest, public ::testing::WithParamInterface<ReachRow>
{
};

// A stand-in office program probes where it runs and writes what it found as its result.
TEST_P(ChildReach, SandboxedChildSeesOnlyItsOwnDirectory)
{
    // Created before the script, because the port it got is written into the probe.
    LinkTarget listener;
    // Outside /tmp too, which the sandbox replaces with its own.
    QTemporaryDir outsideTemporary(QDir::current().filePath(QStringLiteral("sandbox-probe-XXXXXX")));
    ASSERT_TRUE(outsideTemporary.isValid());
    const QString secret = QDir(outsideTemporary.path()).filePath(QStringLiteral("secret.txt"));
    const QString escaped = QDir(outsideTemporary.path()).filePath(QStringLiteral("escaped"));
    // Carries the unique name of the test's directory, so parallel runs don't share the file. Its
    // removal at the end of the test serves as the check and as the clean-up.
    const QString inTemporary = QStringLiteral("/tmp/%1-probe").arg(QFileInfo(m_temporary.path()).fileName());
    QFile secretFile(secret);
    ASSERT_TRUE(secretFile.open(QIODevice::WriteOnly) && secretFile.write("the secret") > 0);
    // Flushes the text, so that the probe can read it from another process.
    secretFile.close();
    // The loop walks the arguments to find --outdir, and the group's whole output becomes
    // document.pdf there as key=value lines. The first arg() call fills %1 and %2, the later ones
    // the port in %3 and the /tmp file in %4. The connection is tried through bash, since /dev/tcp
    // is a bash feature that a plain sh may lack; opening the redirection is already the attempt.
    const QString probe = writeFile(
        QStringLiteral("office"),
        QStringLiteral("#!/bin/sh\n"
                       "while [ $# -gt 1 ]; do [ \"$1\" = --outdir ] && out=\"$2\"; shift; done\n"
                       "{\n"
                       "echo \"secret=$(cat '%1' 2>/dev/null)\"\n"
                       "echo escaped > '%2' 2>/dev/null\n"
                       "echo left > '%4' 2>/dev/null\n"
                       "if bash -c 'echo probe > /dev/tcp/127.0.0.1/%3' 2>/dev/null; then echo network=reached; "
                       "else echo network=none; fi\n"
                       "echo \"processes=$(ls /proc | grep -c '^[0-9]')\"\n"
                       "echo \"home=$HOME\"\necho \"tmpdir=$TMPDIR\"\necho \"directory=$(pwd)\"\n"
                       "echo \"memory=$(ulimit -v)\"\necho \"processor=$(ulimit -t)\"\n"
                       "echo \"system=$([ -w /usr ] && echo writable || echo read-only)\"\n"
                       "} > \"$out/document.pdf\"\n")
            .arg(secret, escaped)
            .arg(listener.port())
            .arg(inTemporary)
            .toUtf8(),
        QFile::ReadOwner | QFile::ExeOwner);
    // The memory option is in bytes while ulimit -v reports KiB: 768 * 1024 * 1024 is 805306368,
    // and divided by 1024 it gives the 786432 expected below. The odd timeout of 77 makes the
    // derived 87 seconds unlikely to be a limit that was there anyway.
    QStringList arguments{QStringLiteral("--office-program"), probe, QStringLiteral("--office-memory"),
                          QString::number(768 * 1024 * 1024), QStringLiteral("--office-timeout"), QStringLiteral("77")};
    if (!GetParam().sandboxed)
        arguments.append(QStringLiteral("--unsafe-no-sandbox"));
    startService(arguments);

    const QString found = QString::fromUtf8(convert("PK\x03\x04" "office document", QStringLiteral("docx"), QStringLiteral("pdf")));
    // With the multiline option the anchors match at every line, so a key is found only at the
    // start of one. A key that is absent gives an empty string.
    const auto value = [&found](const QString& key) {
        const QRegularExpression line(QStringLiteral("^%1=(.*)$").arg(key), QRegularExpression::MultilineOption);
        return line.match(found).captured(1);
    };
    // Has to come first: from an empty report, the checks for the secret and the network would
    // read as "not reached" and the sandboxed row would pass them without a probe having run.
    ASSERT_FALSE(value(QStringLiteral("directory")).isEmpty()) << found.toStdString();
    const bool reachesOutside = GetParam().reachesOutside;
    // Comparing two booleans lets one line demand that the secret is read without the sandbox and
    // that it is not read within it.
    EXPECT_EQ(value(QStringLiteral("secret")) == QLatin1String("the secret"), reachesOutside) << found.toStdString();
    EXPECT_EQ(QFile::exists(escaped), reachesOutside);
    // A private /tmp: what is left there, LibreOffice's pipes included, goes with the child.
    EXPECT_EQ(QFile::remove(inTemporary), reachesOutside);
    EXPECT_EQ(value(QStringLiteral("network")) == QLatin1String("reached"), reachesOutside) << found.toStdString();
    // Checked in the sandboxed row alone, because on the host the number of processes is open and
    // whether /usr is writable depends on who runs the tests.
    if (!reachesOutside) {
        // Its own, the sandbox's and the shell's: no process of the host.
        EXPECT_LE(value(QStringLiteral("processes")).toInt(), 6) << found.toStdString();
        EXPECT_EQ(value(QStringLiteral("system")), QStringLiteral("read-only"));
    }
    // Bounds the child cannot lift, in KiB and seconds: processor time 10 s past the time
    // limit, which ends the job first.
    EXPECT_EQ(value(QStringLiteral("memory")), QStringLiteral("786432"));
    EXPECT_EQ(value(QStringLiteral("processor")), QStringLiteral("87"));
    // Home, temporary and working directory are the same place in both rows, so these hold without
    // the sandbox as well.
    EXPECT_EQ(value(QStringLiteral("home")), value(QStringLiteral("directory")));
    EXPECT_EQ(value(QStringLiteral("tmpdir")), value(QStringLiteral("directory")));
    EXPECT_TRUE(value(QStringLiteral("directory")).startsWith(m_temporary.path())) << found.toStdString();
}

// The second row is the control: if the probe could not reach things when nothing holds it back,
// the first row's result would mean little.
INSTANTIATE_TEST_SUITE_P(Children, ChildReach,
                         ::testing::Values(ReachRow{"sandboxed", true, false},
                                           // The probe itself finds what there is to find.
                                           ReachRow{"unsafeWithoutSandbox", false, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// Where bubblewrap is missing: office formats are refused and say why, the service's own
// conversions still run, and the unsafe option converts office formats anyway.
TEST_F(SandboxTest, WithoutASandboxOfficeFormatsAreRefusedUnlessAllowed)
{
    QTemporaryDir emptyPath;
    ASSERT_TRUE(emptyPath.isValid());
    // Uses nothing beyond /bin/sh and its built-in commands, because the service runs with a PATH
    // in which no program can be found.
    const QString office = writeFile(QStringLiteral("office"),
                                     "#!/bin/sh\nwhile [ $# -gt 1 ]; do [ \"$1\" = --outdir ] && out=\"$2\"; shift; done\n"
                                     "printf converted > \"$out/document.pdf\"\n",
                                     QFile::ReadOwner | QFile::ExeOwner);
    QProcessEnvironment noBubblewrap;
    // An existing but empty directory as the whole PATH hides bubblewrap even on a host that has
    // it installed.
    noBubblewrap.insert(QStringLiteral("PATH"), emptyPath.path());
    startService({QStringLiteral("--office-program"), office}, noBubblewrap);
    const QString jobId = commit("PK\x03\x04" "office document", QStringLiteral("docx"), QStringLiteral("pdf"));
    const QJsonObject refused = waitForJob(jobId);
    // The job is accepted and then ends with an error, so the refusal shows in the job's result
    // and not in the reply to the commit.
    EXPECT_EQ(refused.value(QStringLiteral("err_code")).toString(), QStringLiteral("unsupported"));
    EXPECT_TRUE(refused.value(QStringLiteral("msg")).toString().contains(QLatin1String("bubblewrap")))
        << QJsonDocument(refused).toJson().toStdString();
    // Text to HTML needs no office program, so it has to work under the very service that has just
    // refused the docx.
    EXPECT_EQ(convert("plain words", QStringLiteral("txt"), QStringLiteral("html")).contains("plain words"), true);
    EXPECT_TRUE(output().contains(QLatin1String("no sandbox"))) << output().toStdString();

    // Stops the first service and checks its exit before the second starts in the same QProcess.
    // The log is cleared next; otherwise startService would find the first service's port in it,
    // and the last check would search the old log too.
    TearDown();
    m_output.clear();
    startService({QStringLiteral("--office-program"), office, QStringLiteral("--unsafe-no-sandbox")}, noBubblewrap);
    EXPECT_EQ(convert("PK\x03\x04" "office document", QStringLiteral("docx"), QStringLiteral("pdf")), QByteArray("converted"));
    EXPECT_TRUE(output().contains(QLatin1String("without a sandbox"))) << output().toStdString();
}

// LibreOffice names the files it could not convert by their paths, which are the store's.
TEST_F(SandboxTest, OfficeProgramsMessageNamesNoPathOfTheStore)
{
    // The empty loop leaves the last argument in $last, which is the path of the document to
    // convert. The second line prints the working directory as well, so two different store paths
    // are offered to the message.
    const QString office = writeFile(QStringLiteral("office"),
                                     "#!/bin/sh\nfor last; do :; done\n"
                                     "echo \"Error: source file could not be loaded: $last\"\necho \"in $(pwd)/profile\"\n",
                                     QFile::ReadOwner | QFile::ExeOwner);
    startService({QStringLiteral("--office-program"), office});
    const QJsonObject result = waitForJob(commit("PK\x03\x04" "office document", QStringLiteral("docx"), QStringLiteral("pdf")));
    const QString message = result.value(QStringLiteral("msg")).toString();
    // The document's path shrinks to its file name, and "<directory>/profile" to "profile". The
    // two lines of output are joined with " / ". Comparing the full text also pins the explanation
    // in front.
    EXPECT_EQ(message, QStringLiteral("the office program made no result: "
                                      "Error: source file could not be loaded: document.docx / in profile"));
    EXPECT_FALSE(message.contains(m_temporary.path()));
}

struct EmbeddedRow
{
    const char* name;
    bool bubblewrapOnPath;
    // The exact number of warning lines, so a repeated warning fails as surely as a missing one.
    int warnings;
};

// Does not build on SandboxTest, since zntransfer is run as a plain command and no client speaks
// to a service here.
class EmbeddedService : public ::testing::TestWithParam<EmbeddedRow>
{
};

// zntransfer converts the user's own documents: without a sandbox it says so once and
// converts, with one it says nothing; either way its service finds the worker beside it.
TEST_P(EmbeddedService, ZntransferConvertsAndWarnsOnceWithoutASandbox)
{
    QTemporaryDir directory;
    QTemporaryDir emptyPath;
    ASSERT_TRUE(directory.isValid() && emptyPath.isValid());
    const QString input = QDir(directory.path()).filePath(QStringLiteral("notes.md"));
    QFile file(input);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly) && file.write("# Notes\n\nEmbedded words.\n") > 0);
    file.close();
    const QString output = QDir(directory.path()).filePath(QStringLiteral("notes.pdf"));
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // Removed so that a value in the environment of whoever runs the tests cannot influence the
    // outcome.
    environment.remove(QStringLiteral("ZNTRANSFER_MODULE"));
    // The other row keeps the host's PATH and therefore needs bubblewrap installed there to see no
    // warning.
    if (!GetParam().bubblewrapOnPath)
        environment.insert(QStringLiteral("PATH"), emptyPath.path());
    // Runs with --quiet, and the row without a sandbox still expects its warning: being quiet must
    // not silence that.
    const ProgramRun run = runProgram(programPath(QStringLiteral("zntransfer")),
                                      {QStringLiteral("--quiet"), input, QStringLiteral("-o"), output}, environment);
    EXPECT_EQ(run.exitCode, 0) << run.output.toStdString();
    QFile pdf(output);
    // The first five bytes are enough to tell a PDF from an empty or foreign file.
    EXPECT_TRUE(pdf.open(QIODevice::ReadOnly) && pdf.read(5) == "%PDF-") << run.output.toStdString();
    EXPECT_EQ(run.output.count(QStringLiteral("zntransfer: warning: conversions run without a sandbox")),
              GetParam().warnings)
        << run.output.toStdString();
}

INSTANTIATE_TEST_SUITE_P(Hosts, EmbeddedService,
                         ::testing::Values(EmbeddedRow{"withSandbox", true, 0}, EmbeddedRow{"withoutSandbox", false, 1}),
                         [](const auto& info) { return std::string(info.param.name); });

// The three ways a running job ends here: a client's request, the service's own time limit, or
// SIGTERM to the service.
enum class Ending { Cancel, TimeLimit, Stop };

struct EndingRow
{
    const char* name;
    Ending ending;
};

class SandboxedEnding : public SandboxTest, public ::testing::WithParamInterface<EndingRow>
{
protected:
    // A sleep no other process runs, not even another row of this test.
    static QByteArray sleepTime() { return "987." + QByteArray::number(QCoreApplication::applicationPid()); }

    // Processes of any namespace that run the stand-in's unmistakable sleep.
    static int sleepers()
    {
        // Compares the complete command line, so a shell or wrapper that merely mentions the
        // number is not counted. This works from the host because its /proc also lists processes
        // inside nested PID namespaces.
        int count = 0;
        for (const QString& entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
            QFile commandLine(QStringLiteral("/proc/%1/cmdline").arg(entry));
            // For process 4242 the text sought is "sleep", NUL, "987.4242", NUL. The first NUL
            // needs the QByteArray(1, '\0') form, as appending the literal "\0" would add nothing.
            if (commandLine.open(QIODevice::ReadOnly) && commandLine.readAll() == "sleep" + QByteArray(1, '\0') + sleepTime() + '\0')
                ++count;
        }
        return count;
    }
};

// The stand-in starts a child in the sandbox and waits: whatever ends the job ends both.
TEST_P(SandboxedEnding, EndingAJobEndsEveryProcessInItsSandbox)
{
    // The shell stays alive in wait while the sleep runs beside it. Killing just the shell would
    // leave the sleep behind for about 987 seconds, far longer than the test waits, and so it
    // would be noticed.
    const QString office = writeFile(QStringLiteral("office"), "#!/bin/sh\nsleep " + sleepTime() + " &\nwait\n",
                                     QFile::ReadOwner | QFile::ExeOwner);
    // Only the time limit row gets the short limit. In the others 60 seconds is well past the
    // waits of 10 seconds, so the limit cannot end the job in place of the cancel or the stop.
    startService({QStringLiteral("--office-program"), office, QStringLiteral("--office-timeout"),
                  GetParam().ending == Ending::TimeLimit ? QStringLiteral("1") : QStringLiteral("60")});
    // The counts below are compared with this one, so a leftover from earlier does not disturb
    // them.
    const int before = sleepers();
    const QString jobId = commit("PK\x03\x04" "office document", QStringLiteral("docx"), QStringLiteral("pdf"));
    const QDeadlineTimer started(processTimeoutMs);
    while (!started.hasExpired() && sleepers() == before)
        QThread::msleep(5);
    // Without having seen the child run, finding it gone afterwards would prove nothing.
    ASSERT_EQ(sleepers(), before + 1) << "the stand-in never started its child";

    // Started once the child is seen. In the time limit row the figure therefore includes what is
    // left of the 1 second, which is why only the cancel row bounds it.
    QElapsedTimer timer;
    timer.start();
    // The time limit row does neither of these two steps and just waits.
    if (GetParam().ending == Ending::Cancel)
        cancel(jobId);
    if (GetParam().ending == Ending::Stop)
        m_service.terminate();
    const QDeadlineTimer gone(processTimeoutMs);
    while (!gone.hasExpired() && sleepers() > before)
        QThread::msleep(2);
    std::printf("the sandbox's processes were gone %lld ms after the %s\n", static_cast<long long>(timer.elapsed()),
                GetParam().name);
    EXPECT_EQ(sleepers(), before);
    if (GetParam().ending == Ending::Cancel) {
        // 200 ms is the aim; the margin is for a loaded machine.
        EXPECT_LT(timer.elapsed(), 1000);
    }
    // A stopped service can no longer be asked about the job, so its exit is checked instead.
    // TearDown then finds it not running and returns.
    if (GetParam().ending == Ending::Stop) {
        EXPECT_TRUE(m_service.waitForFinished(processTimeoutMs));
        EXPECT_EQ(m_service.exitCode(), 0);
    } else {
        EXPECT_EQ(waitForJob(jobId).value(QStringLiteral("err_code")).toString(),
                  GetParam().ending == Ending::Cancel ? QStringLiteral("cancelled") : QStringLiteral("timeout"));
    }
}

INSTANTIATE_TEST_SUITE_P(Endings, SandboxedEnding,
                         ::testing::Values(EndingRow{"cancel", Ending::Cancel}, EndingRow{"timeLimit", Ending::TimeLimit},
                                           EndingRow{"stop", Ending::Stop}),
                         [](const auto& info) { return std::string(info.param.name); });

// --- office programs that die ------------------------------------------------------------

struct RetryRow
{
    const char* name;
    // Appended to a common beginning that has already set $out and recorded the start, so it can
    // use both.
    const char* script;  // counts its starts in $out/../starts
    bool succeeds;
    int starts;  // when it fails: the exit status the message names
};

class OfficeRetry : public SandboxTest, public ::testing::WithParamInterface<RetryRow>
{
};

TEST_P(OfficeRetry, ProgramThatDiesOfASignalIsStartedOnceMoreInAFreshProfile)
{
    // The profile path is cut from the first argument before the loop shifts it away. A start is
    // recorded only if the profile's user directory exists and holds nothing but
    // registrymodifications files; a reused profile would leave no line and make the count too
    // small.
    const QString office = writeFile(
        QStringLiteral("office"),
        QByteArray("#!/bin/sh\nprofile=\"${1#-env:UserInstallation=file://}\"\n"
                   "while [ $# -gt 1 ]; do [ \"$1\" = --outdir ] && out=\"$2\"; shift; done\n"
                   "[ -d \"$profile/user\" ] && [ -z \"$(ls \"$profile/user\" | grep -v registrymodifications)\" ] "
                   "&& echo \"$profile\" >> \"$out/../starts\"\n")
            + GetParam().script,
        QFile::ReadOwner | QFile::ExeOwner);
    startService({QStringLiteral("--office-program"), office});
    const QString jobId = commit("PK\x03\x04" "office document", QStringLiteral("docx"), QStringLiteral("pdf"));
    const QJsonObject result = waitForJob(jobId);
    if (GetParam().succeeds) {
        // On success the script copies its list of starts to document.pdf, so the downloaded
        // result is that list, with one profile path per line.
        const QByteArray starts = download(jobId, result);
        // Trimming drops the final newline, which would otherwise add an empty element: "a\nb\n"
        // splits into three pieces, "a\nb" into two.
        const QList<QByteArray> profiles = starts.trimmed().split('\n');
        EXPECT_EQ(profiles.size(), GetParam().starts) << starts.toStdString();
        // A set drops duplicates, so equal sizes mean that no profile was used twice.
        EXPECT_EQ(QSet<QByteArray>(profiles.begin(), profiles.end()).size(), profiles.size()) << "a fresh profile each";
    } else {
        EXPECT_EQ(result.value(QStringLiteral("err_code")).toString(), QStringLiteral("conversion_failed"));
        EXPECT_TRUE(result.value(QStringLiteral("msg")).toString().contains(
            QStringLiteral("exit code %1").arg(GetParam().starts)))
            << QJsonDocument(result).toJson().toStdString();
    }
    // The job's log line follows its end.
    const QDeadlineTimer logged(processTimeoutMs);
    // The space after the id keeps it from matching the beginning of a longer one. Counting before
    // this line appears could miss a message that is still on its way.
    while (!logged.hasExpired() && !output().contains(QStringLiteral("job %1 ").arg(jobId)))
        QThread::msleep(10);
    // One retry is the limit: the program that aborts every time also logs this line once, and the
    // one that exits with a status of its own logs none. The std::string in the comparison makes
    // it compare the text and not two pointers.
    const int retries = output().count(QStringLiteral("died of a signal and was started once more"));
    EXPECT_EQ(retries, GetParam().name == std::string("failsWithoutSignal") ? 0 : 1) << output().toStdString();
}

INSTANTIATE_TEST_SUITE_P(
    Programs, OfficeRetry,
    ::testing::Values(
        RetryRow{"abortsOnce",
                 "[ \"$(wc -l < \"$out/../starts\")\" -eq 1 ] && kill -ABRT $$\ncp \"$out/../starts\" \"$out/document.pdf\"\n",
                 true, 2},
        RetryRow{"killedOnce",
                 "[ \"$(wc -l < \"$out/../starts\")\" -eq 1 ] && kill -KILL $$\ncp \"$out/../starts\" \"$out/document.pdf\"\n",
                 true, 2},
        // The message names the exit status: 128 + SIGABRT.
        RetryRow{"abortsAlways", "kill -ABRT $$\n", false, 134},
        RetryRow{"failsWithoutSignal", "exit 3\n", false, 3}),
    [](const auto& info) { return std::string(info.param.name); });

// --- the service's own conversions, bounded -----------------------------------------------

// Tables nested depth deep, copies times side by side: Qt's layout of each takes time that
// doubles with every level.
QByteArray nestedTables(int depth, int copies)
{
    // Opening tags, the innermost text and closing tags are written in turn. Depth 2 gives table,
    // x, table, xdeep and then both ends, so the second table sits inside the first one's cell.
    QByteArray one;
    for (int level = 0; level < depth; ++level)
        one += "<table><tr><td>x";
    one += "deep";
    for (int level = 0; level < depth; ++level)
        one += "</td></tr></table>";
    return "<html><body>" + one.repeated(copies) + "</body></html>";
}

// Small but varied: a heading, a paragraph and a table. It stands for the ordinary work that a
// slow neighbour should not hold up.
const QByteArray markdown = "# Beside\n\nA normal document, converted while another one takes its time.\n\n"
                            "| a | b |\n|---|---|\n| 1 | 2 |\n";

class BoundedConversion : public SandboxTest
{
protected:
    // How long a normal Markdown to PDF conversion takes from commit to result.
    qint64 markdownMs()
    {
        // Measures the upload and the download along with the conversion, and the result is
        // noticed in polling steps of 20 ms. It is therefore a figure to compare with itself, not
        // an exact conversion time.
        QElapsedTimer timer;
        timer.start();
        EXPECT_TRUE(convert(markdown, QStringLiteral("md"), QStringLiteral("pdf")).startsWith("%PDF-"));
        return timer.elapsed();
    }
};

TEST_F(BoundedConversion, LayoutThatTakesTooLongEndsAtTheTimeLimitWhileOthersConvert)
{
    startService({QStringLiteral("--builtin-timeout"), QStringLiteral("2")});
    // The baseline, taken before the slow job exists. At 200 ms, the later check allows 200 * 3 +
    // 1000 = 1600 ms. A conversion that had to wait for the slow one would need the remaining 1700
    // ms or so plus its own 200, and would fail.
    const qint64 quietMs = markdownMs();
    QElapsedTimer timer;
    timer.start();
    // Twelve levels is the deepest nesting that is still accepted, so the job gets as far as
    // layout. The 60 copies then make that layout outlast the limit of 2 seconds.
    const QString slow = commit(nestedTables(12, 60), QStringLiteral("html"), QStringLiteral("pdf"));
    // Gives the slow conversion time to get going, so that the two really overlap.
    QThread::msleep(300);
    const qint64 besideMs = markdownMs();
    const QJsonObject result = waitForJob(slow, 30000);
    const qint64 slowMs = timer.elapsed();
    std::printf("markdown to PDF: %lld ms alone, %lld ms beside the slow layout; the slow one ended after %lld ms\n",
                static_cast<long long>(quietMs), static_cast<long long>(besideMs), static_cast<long long>(slowMs));
    EXPECT_EQ(result.value(QStringLiteral("err_code")).toString(), QStringLiteral("timeout"));
    EXPECT_TRUE(result.value(QStringLiteral("msg")).toString().contains(QLatin1String("2 s")));
    // A lower bound as well, with a little tolerance: a job that failed early for another reason
    // would end sooner than the limit.
    EXPECT_GE(slowMs, 1900);
    EXPECT_LT(slowMs, 10000);
    // No lock between them: beside the slow one it takes about as long as alone.
    EXPECT_LT(besideMs, quietMs * 3 + 1000);
    // The sandbox's monitor is gone when the job ends; the kernel then kills the converter
    // inside it, which takes a few milliseconds more.
    const QDeadlineTimer gone(1000);
    // Polls for up to a second because the job can be reported as ended slightly before its last
    // process is gone.
    while (!gone.hasExpired() && !childrenInTheStore("--convert-one").isEmpty())
        QThread::msleep(2);
    EXPECT_TRUE(childrenInTheStore("--convert-one").isEmpty());
}

TEST_F(BoundedConversion, CancelEndsALayoutAtOnce)
{
    // No time limit option is given, so what ends this job soon after the cancel is the cancel.
    startService({});
    const QString slow = commit(nestedTables(12, 60), QStringLiteral("html"), QStringLiteral("pdf"));
    const QDeadlineTimer started(processTimeoutMs);
    // Cancelling before the converter exists would test a waiting job, and its absence afterwards
    // would show nothing.
    while (!started.hasExpired() && childrenInTheStore("--convert-one").isEmpty())
        QThread::msleep(5);
    ASSERT_FALSE(childrenInTheStore("--convert-one").isEmpty()) << "the converter never started";
    QThread::msleep(300);  // well into the layout

    QElapsedTimer timer;
    timer.start();
    cancel(slow);
    const QDeadlineTimer gone(processTimeoutMs);
    while (!gone.hasExpired() && !childrenInTheStore("--convert-one").isEmpty())
        QThread::msleep(2);
    // Read right after the loop, so that the printing and the next look through /proc don't count.
    const qint64 goneMs = timer.elapsed();
    std::printf("the converter was gone %lld ms after the cancel\n", static_cast<long long>(goneMs));
    EXPECT_TRUE(childrenInTheStore("--convert-one").isEmpty());
    // 200 ms is the aim; the margin is for a loaded machine.
    EXPECT_LT(goneMs, 1000);
    EXPECT_EQ(waitForJob(slow).value(QStringLiteral("err_code")).toString(), QStringLiteral("cancelled"));
}

struct NestingRow
{
    const char* name;
    QByteArray html;
    // Also selects the branch of the test: an empty string asks for a PDF, anything else for this
    // error.
    const char* errorCode;  // empty: converts
};

class TableNesting : public SandboxTest, public ::testing::WithParamInterface<NestingRow>
{
};

TEST_P(TableNesting, TablesNestedPastTheBoundAreRefusedBeforeLayout)
{
    // Uses the default settings. The bound on nesting belongs to the service and is not configured
    // here.
    startService({});
    const QString jobId = commit(GetParam().html, QStringLiteral("html"), QStringLiteral("pdf"));
    const QJsonObject result = waitForJob(jobId, 30000);
    // Tests for an empty C string by its first character; comparing the pointer with "" would not
    // compare the text.
    if (*GetParam().errorCode == '\0') {
        EXPECT_TRUE(download(jobId, result).startsWith("%PDF-"));
        return;
    }
    EXPECT_EQ(result.value(QStringLiteral("err_code")).toString(), QLatin1String(GetParam().errorCode));
    // conversion_failed covers other failures too, so the message has to mention nesting to show
    // that the bound was the reason.
    EXPECT_TRUE(result.value(QStringLiteral("msg")).toString().contains(QLatin1String("nest")))
        << QJsonDocument(result).toJson().toStdString();
}

// The bound lies between 12, which converts, and 13, which does not. Upper-case tags have to count
// like lower-case ones, and 20 tables that are never closed count as nested in each other. The 200
// tables side by side are one level deep, so a mere count of table tags would wrongly refuse them.
INSTANTIATE_TEST_SUITE_P(
    Documents, TableNesting,
    ::testing::Values(NestingRow{"atTheBound", nestedTables(12, 1), ""},
                      NestingRow{"pastTheBound", nestedTables(13, 1), "conversion_failed"},
                      NestingRow{"upperCaseTags", nestedTables(13, 1).toUpper(), "conversion_failed"},
                      NestingRow{"unclosedTables", QByteArray("<table><tr><td>").repeated(20), "conversion_failed"},
                      NestingRow{"manyShallowTables", QByteArray("<table><tr><td>a</td></tr></table>").repeated(200), ""}),
    [](const auto& info) { return std::string(info.param.name); });

// --- the service's own conversions, correct ----------------------------------------------

struct CsvRow
{
    const char* name;
    QByteArray table;
    // Compared byte for byte, line breaks and key order included.
    QByteArray json;  // exactly
};

class CsvKeys : public SandboxTest, public ::testing::WithParamInterface<CsvRow>
{
};

TEST_P(CsvKeys, EveryObjectNamesEachKeyOnce)
{
    startService({});
    // The raw text is compared because parsing would hide the point: a JSON object read by Qt
    // keeps one value for a repeated key, and the duplicate would vanish.
    EXPECT_EQ(convert(GetParam().table, QStringLiteral("csv"), QStringLiteral("json")), GetParam().json);
}

// A column without a header name is called by its position, and a name already taken gets a
// suffix. With the header "3,a" the third field would be "3", which is taken, so it becomes "3_2".
// In "a,a,3_2,3" the second a turns into "a_2", while the names 3_2 and 3 stay as written and the
// fifth field is "5". An empty first header becomes "1", which pushes the column really named 1 to
// "1_2".
INSTANTIATE_TEST_SUITE_P(
    Tables, CsvKeys,
    ::testing::Values(
        CsvRow{"headerNamedLikeAnExtraColumn", "3,a\nx,y,z\n", "[\n{\"3\":\"x\",\"a\":\"y\",\"3_2\":\"z\"}\n]\n"},
        CsvRow{"extraColumnsKeepTheirKeysAcrossRecords", "3,a\nx,y,z\np,q,r,s\n",
               "[\n{\"3\":\"x\",\"a\":\"y\",\"3_2\":\"z\"},\n{\"3\":\"p\",\"a\":\"q\",\"3_2\":\"r\",\"4\":\"s\"}\n]\n"},
        CsvRow{"headerTakesTheNameOfARepetition", "a,a,3_2,3\n1,2,3,4,5\n",
               "[\n{\"a\":\"1\",\"a_2\":\"2\",\"3_2\":\"3\",\"3\":\"4\",\"5\":\"5\"}\n]\n"},
        CsvRow{"emptyHeaderNameAndNumberName", ",1\nx,y,z\n",
               "[\n{\"1\":\"x\",\"1_2\":\"y\",\"3\":\"z\"}\n]\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// --- the program ---------------------------------------------------------------------------

TEST(ConvdProgram, VersionIsPrinted)
{
    const ProgramRun run = runProgram(programPath(QStringLiteral("zn-convd")), {QStringLiteral("--version")});
    EXPECT_EQ(run.exitCode, 0);
    // Anchored at both ends, so one line with a three-part number is the entire output; a warning
    // printed beside it would fail the test.
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^zn-convd \\d+\\.\\d+\\.\\d+\\n$")).match(run.output).hasMatch())
        << run.output.toStdString();
}

// Every option the help names is one the program knows; none it does not know is offered.
TEST(ConvdProgram, HelpListsOnlyOptionsThatWork)
{
    const QString program = programPath(QStringLiteral("zn-convd"));
    const ProgramRun help = runProgram(program, {QStringLiteral("--help")});
    ASSERT_EQ(help.exitCode, 0);
    // Qt's command line parser offers --help-all by itself along with its standard help option, so
    // its absence has to be checked.
    EXPECT_FALSE(help.output.contains(QLatin1String("--help-all")));
    EXPECT_TRUE(help.output.contains(QLatin1String("--unsafe-no-sandbox")));
    EXPECT_TRUE(help.output.contains(QLatin1String("--builtin-timeout")));
    static const QRegularExpression option(QStringLiteral("^\\s+(?:-\\w, )?(--[a-z-]+)( <\\w[^>]*>)?"),
                                           QRegularExpression::MultilineOption);
    int options = 0;
    for (auto match = option.globalMatch(help.output); match.hasNext();) {
        const QRegularExpressionMatch found = match.next();
        QStringList arguments{found.captured(1)};
        // An option that takes a value gets a dummy one; otherwise it would swallow the --help
        // that follows.
        if (!found.captured(2).isEmpty())
            arguments.append(QStringLiteral("1"));
        // Followed by --help, a known option only shows the help again.
        const ProgramRun run = runProgram(program, arguments + QStringList{QStringLiteral("--help")});
        // Looks for the parser's own complaint and not at the exit code, since the dummy value
        // need not make sense to the option.
        EXPECT_FALSE(run.output.contains(QLatin1String("Unknown option"))) << found.captured(1).toStdString();
        ++options;
    }
    // Guards the loop itself: if the layout of the help changed and the pattern matched nothing,
    // no option would be tried and the checks above would pass unnoticed.
    EXPECT_GE(options, 20) << help.output.toStdString();
}

} // namespace
