// zn-convd under clients that try to take more than their share: slow, idle and oversized
// connections, uploads and jobs that would hold the store, and queries that would hold the
// server. The real program on loopback, spoken to over raw sockets so that a client can
// choose its own address (127.0.0.1 or 127.0.0.2) and send what a library would not.

#include "ZnHttpRequest.h"
#include "ZnSignatureCheck.h"

#include "support/Programs.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QDeadlineTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QHostAddress>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocale>
#include <QMessageAuthenticationCode>
#include <QProcess>
#include <QRegularExpression>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <future>
#include <memory>
#include <vector>

#if !defined(Q_OS_WIN)
#include <sys/resource.h>
#include <sys/stat.h>
#endif

namespace {

// The credentials are used on both sides: start() hands them to the service and authorization()
// signs with them. If the two sides differed, requests would fail on their signature before
// reaching the limit a test is about.
const QString accessKey = QStringLiteral("limits-access");
const QString secretKey = QStringLiteral("limits-secret-0123456789");
const QString clientType = QStringLiteral("tez-personal-pc");
const QString first = QStringLiteral("127.0.0.1");
const QString second = QStringLiteral("127.0.0.2");
// Bounds connecting, a whole exchange, the service's start and its stop. waitForJob() allows three
// times as much, and tests that expect a quick answer compare elapsedMs with a smaller number.
constexpr int timeoutMs = 10000;

QString httpDate(const QDateTime& when)
{
    // The English locale is fixed because the names of days and months must not follow the
    // machine's language. The time is converted to UTC first, since GMT is merely appended as
    // text.
    return QLocale(QLocale::English).toString(when.toUTC(), QStringLiteral("ddd, dd MMM yyyy hh:mm:ss"))
           + QStringLiteral(" GMT");
}

// The client's side of the signature, written from the protocol.
QByteArray authorization(const QByteArray& method, const QString& path, const QString& date, const QByteArray& contentType)
{
    // The order is part of the signature: method, path, date, content type if there is one, client
    // type. A GET gives "get&/api/v5/query/jnone&...&tez-personal-pc" once the joined text has
    // been lowered. The query string is not among the parts.
    QStringList parts{QString::fromLatin1(method).toLower(), path, date};
    // Without a content type the part is left out altogether, not signed as an empty field, so a
    // GET signs four parts and a POST with a type signs five.
    if (!contentType.isEmpty())
        parts.append(QString::fromLatin1(contentType));
    parts.append(clientType);
    const QByteArray digest = QMessageAuthenticationCode::hash(parts.join(QLatin1Char('&')).toLower().toUtf8(),
                                                               secretKey.toUtf8(), QCryptographicHash::Sha1);
    // Base64 is applied to the hex text, not to the raw digest: 20 bytes of SHA-1 become 40 hex
    // digits and then 56 characters of Base64.
    return "TEZ:" + accessKey.toUtf8() + ':' + digest.toHex().toBase64();
}

// As constructed this is a GET without body, query or content type. The builders of LimitsTest
// change what their call needs, and wireBytes() turns the result into bytes.
struct Request
{
    QByteArray method = "GET";
    QString path;
    QString query;
    QByteArray body;
    QByteArray contentType;
    QList<QPair<QByteArray, QByteArray>> extraHeaders;
    // The initializer runs for each object, so a new Request carries the current time. One that is
    // built early and sent late is sent with its older date.
    QDateTime date = QDateTime::currentDateTimeUtc();
};

// The signed head of a request, as the protocol wants it.
QList<QPair<QByteArray, QByteArray>> signedHeaders(const Request& request)
{
    // The date is formatted once, because the Date header and the signature must hold exactly the
    // same text.
    const QString date = httpDate(request.date);
    QList<QPair<QByteArray, QByteArray>> headers{
        {"Client-Type", clientType.toUtf8()}, {"Client-Ver", "6.0.1"},          {"Client-Chan", "cn_personal_default"},
        {"Client-Lang", "zh-CN"},             {"Cookie", "tez_sid=session-1"}, {"Date", date.toUtf8()},
        {"uri", request.path.toUtf8()},
    };
    // The header appears under the same condition as the signed part in authorization(); sending
    // one without the other would make the signature wrong.
    if (!request.contentType.isEmpty())
        headers.append({"Content-Type", request.contentType});
    headers.append({"Authorization", authorization(request.method, request.path, date, request.contentType)});
    // The extra headers come after the signature and are not covered by it, so block() can add its
    // Upload-Part without touching what is signed.
    return headers + request.extraHeaders;
}

// The bytes are built by hand so that a test can cut them short or send them from another thread.
// The head does not ask for the connection to be closed, so exchange() has to find the end of a
// reply by its Content-Length.
QByteArray wireBytes(const Request& request)
{
    QByteArray bytes = request.method + ' ' + request.path.toUtf8()
                       + (request.query.isEmpty() ? QByteArray() : '?' + request.query.toUtf8())
                       + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    for (const auto& [name, value] : signedHeaders(request))
        bytes += name + ": " + value + "\r\n";
    // A request without a body sends no Content-Length at all, as with the PUT requests that open
    // and finish an upload.
    if (!request.body.isEmpty())
        bytes += "Content-Length: " + QByteArray::number(request.body.size()) + "\r\n";
    return bytes + "\r\n" + request.body;
}

struct Reply
{
    int status = 0;  // 0: no complete reply
    QByteArray body;
    qint64 elapsedMs = 0;

    // A body that is empty or not JSON gives an empty object, so lookups in it yield empty strings
    // and zeros instead of failing. The helpers below rely on this to recognise a refusal.
    QJsonObject json() const { return QJsonDocument::fromJson(body).object(); }
    QString message() const { return json().value(QStringLiteral("msg")).toString(); }
};

// Binding has to come before connecting, for otherwise the system picks the source address itself.
// No port is given, so the system chooses a free one. False means that the address could not be
// bound or the connection was not made in time.
bool connectFrom(QTcpSocket& socket, const QString& from, int port)
{
    if (!socket.bind(QHostAddress(from)))
        return false;
    socket.connectToHost(QHostAddress::LocalHost, static_cast<quint16>(port));
    return socket.waitForConnected(timeoutMs);
}

// One request on a connection of its own from the given address.
Reply exchange(const QString& from, int port, const QByteArray& bytes, int waitMs = timeoutMs)
{
    // Status stays 0 on each early return, so a failed connection or a truncated reply cannot be
    // mistaken for an HTTP answer.
    Reply reply;
    QElapsedTimer timer;
    timer.start();
    QTcpSocket socket;
    if (!connectFrom(socket, from, port))
        return reply;
    socket.write(bytes);
    const QDeadlineTimer deadline(waitMs);
    QByteArray received;
    int headEnd = -1;
    qint64 length = -1;
    while (!deadline.hasExpired()) {
        // The 4 is the blank line that ends the head. With headEnd at 120 and a length of 50, the
        // reply is complete once 174 bytes are there. Before the head has ended, headEnd is -1 and
        // the test is skipped.
        if (headEnd >= 0 && received.size() - headEnd - 4 >= length)
            break;
        // A wait that merely times out goes round again until the deadline; the loop is left early
        // when the socket is no longer connected. What was still buffered then is collected by the
        // readAll() after the loop.
        if (!socket.waitForReadyRead(20) && socket.state() != QAbstractSocket::ConnectedState)
            break;
        received += socket.readAll();
        // The whole buffer is searched each time, so a blank line split between two reads is still
        // found. Once headEnd is set, the search and the parsing of the length are not repeated.
        if (headEnd < 0 && (headEnd = received.indexOf("\r\n\r\n")) >= 0) {
            static const QRegularExpression lengthHeader(QStringLiteral("(?i)content-length: (\\d+)"));
            // If the header is missing, the capture is empty and the length becomes 0: the reply
            // then counts as complete with an empty body.
            length = lengthHeader.match(QString::fromLatin1(received.left(headEnd))).captured(1).toLongLong();
        }
    }
    received += socket.readAll();
    // The time includes connecting, not just waiting for the answer, so a service that is slow to
    // accept shows up in it too. It stays 0 if the connection was never made.
    reply.elapsedMs = timer.elapsed();
    if (headEnd < 0 || received.size() - headEnd - 4 < length)
        return reply;
    // In "HTTP/1.1 404 ..." the first nine characters are the version and a space, so the status
    // code is at positions 9 to 11.
    reply.status = received.mid(9, 3).toInt();
    reply.body = received.mid(headEnd + 4, static_cast<int>(length));
    return reply;
}

QByteArray md5Hex(const QByteArray& data)
{
    return QCryptographicHash::hash(data, QCryptographicHash::Md5).toHex();
}

#if !defined(Q_OS_WIN)
// Kibibytes of a process's resident memory: now, or at its peak.
qint64 residentKiB(qint64 pid, const char* field)
{
    // A line such as "VmRSS:     1234 kB" loses the field name and its padding, and its first word
    // gives 1234. If the file cannot be opened or has no such field the result is -1, which a
    // caller has to check before comparing.
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray& line : status.readAll().split('\n')) {
        if (line.startsWith(field))
            return line.mid(static_cast<int>(qstrlen(field))).trimmed().split(' ').first().toLongLong();
    }
    return -1;
}

// As many file descriptors as the hard limit allows; false when that is fewer than wanted.
bool allowOpenFiles(rlim_t wanted)
{
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return false;
    // A process may raise its soft limit up to the hard one without privileges. Child processes
    // inherit the limit, so this must run before start() for the service to have the larger number
    // as well.
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
    return limit.rlim_cur >= wanted;
}
#endif

using zntest::programPath;

// A zn-convd for one test, on 127.0.0.1, stopped with SIGTERM at the end; its store in a
// directory of the test.
class LimitsTest : public ::testing::Test
{
protected:
    void TearDown() override
    {
        // Nothing is running if a test was skipped before it called start(), and then there is no
        // exit code to look at.
        if (m_process.state() == QProcess::NotRunning)
            return;
        // terminate() asks the service to stop, and an exit code of 0 is expected: it has to end
        // by itself within the timeout. Its error output is shown when the code is another one.
        m_process.terminate();
        EXPECT_TRUE(m_process.waitForFinished(timeoutMs));
        EXPECT_EQ(m_process.exitCode(), 0) << m_process.readAllStandardError().toStdString();
    }

    // Starts the service and returns once its port is known in m_port, so it must be called before
    // send() and the helpers built on it. It returns void because the ASSERT macros need that.
    void start(const QStringList& arguments)
    {
        ASSERT_TRUE(m_temporary.isValid());
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("ZNCONVD_SECRET_KEY"), secretKey);
        // The store goes below the fixture's own directory. Tests can therefore look for
        // m_temporary.path() in a message to see whether the location of the store is shown.
        environment.insert(QStringLiteral("TMPDIR"), m_temporary.path());
        m_process.setProcessEnvironment(environment);
        // Port 0 lets the system choose a free port, so tests running side by side do not collide.
        // The port chosen is read from the line the service prints.
        m_process.start(programPath(QStringLiteral("zn-convd")),
                        QStringList{QStringLiteral("--listen"), QStringLiteral("127.0.0.1:0"),
                                    QStringLiteral("--access-key"), accessKey}
                            + arguments);
        static const QRegularExpression listening(QStringLiteral("listening on http://127\\.0\\.0\\.1:(\\d+)"));
        QByteArray output;
        const QDeadlineTimer deadline(timeoutMs);
        // The output is gathered over several reads, as the line need not come with the first one.
        // Until it matches, the capture is empty and m_port stays 0. The loop also ends if the
        // process stops or the deadline passes, and the assertion below reports both.
        while (!deadline.hasExpired() && m_process.state() != QProcess::NotRunning && m_port == 0) {
            m_process.waitForReadyRead(50);
            output += m_process.readAllStandardOutput();
            m_port = listening.match(QString::fromUtf8(output)).captured(1).toInt();
        }
        ASSERT_NE(m_port, 0) << m_process.errorString().toStdString() << ": "
                             << m_process.readAllStandardError().toStdString();
    }

    Reply send(const QString& from, const Request& request) { return exchange(from, m_port, wireBytes(request)); }

    // Opens an upload: the checksum, size, type and name all travel in the query, and the request
    // has no body. The name is sent as URL-safe Base64.
    static Request startUpload(const QByteArray& document, const QString& type)
    {
        Request request;
        request.method = "PUT";
        request.path = QStringLiteral("/api/v5/upload");
        request.query = QStringLiteral("md5=%1&size=%2&type=%3&name=%4")
                            .arg(QString::fromLatin1(md5Hex(document)))
                            .arg(document.size())
                            .arg(type, QString::fromLatin1(QByteArray("doc").toBase64(QByteArray::Base64UrlEncoding)));
        return request;
    }

    // Announces a size without having a document of it. The checksum stays that of an empty
    // document, which is enough for tests that look at what an announcement reserves and never
    // complete the upload.
    static Request announce(qint64 size)
    {
        Request request = startUpload(QByteArray(), QStringLiteral("txt"));
        request.query.replace(QRegularExpression(QStringLiteral("size=0")), QStringLiteral("size=%1").arg(size));
        return request;
    }

    // One part of an upload, with parts counted from 1. The part number travels in an unsigned
    // header, while the content type is signed.
    static Request block(const QString& uploadId, int part, const QByteArray& bytes)
    {
        Request request;
        request.method = "POST";
        request.path = QStringLiteral("/api/v5/upload/") + uploadId;
        request.body = bytes;
        request.contentType = "text";
        request.extraHeaders = {{"Upload-Part", QByteArray::number(part)}};
        return request;
    }

    // Asks for the conversion of a file that is already uploaded. The file is named by its id, so
    // several jobs can be started from a single upload.
    static Request commit(const QString& fileId, const QString& format)
    {
        const QJsonObject body{
            {QStringLiteral("commit_type"), QStringLiteral("dc")},
            {QStringLiteral("input"),
             QJsonObject{{QStringLiteral("files_info"), QJsonArray{QJsonObject{{QStringLiteral("fileid"), fileId}}}}}},
            {QStringLiteral("output"),
             QJsonObject{{QStringLiteral("to_format"), format},
                         {QStringLiteral("storage_info"), QJsonObject{{QStringLiteral("storage_type"), QStringLiteral("ic")}}}}},
        };
        Request request;
        request.method = "POST";
        request.path = QStringLiteral("/api/v5/commit/limits");
        request.body = QJsonDocument(body).toJson(QJsonDocument::Compact);
        request.contentType = "application/json";
        return request;
    }

    static Request get(const QString& path)
    {
        Request request;
        request.path = path;
        return request;
    }

    static Request cancel(const QString& jobId)
    {
        Request request;
        request.method = "DELETE";
        request.path = QStringLiteral("/api/v5/cancel/") + jobId;
        return request;
    }

    // Uploads block by block as the service asks; the file id, or empty.
    QString upload(const QString& from, const QByteArray& document, const QString& type)
    {
        // The service may answer with a file id straight away. There is nothing to send then, and
        // the id is returned as it is.
        const QJsonObject opened = send(from, startUpload(document, type)).json();
        if (opened.contains(QStringLiteral("fileid")))
            return opened.value(QStringLiteral("fileid")).toString();
        const QString uploadId = opened.value(QStringLiteral("uploadid")).toString();
        qint64 offset = 0;
        int part = opened.value(QStringLiteral("nextpart")).toInt();
        int size = opened.value(QStringLiteral("nextsize")).toInt();
        // The service steers the loop: after a reply with currentsize 1000, nextpart 2 and
        // nextsize 1000, bytes 1000 to 1999 go out as part 2. A refusal lacks these fields, so
        // size becomes 0 and the loop ends.
        while (size > 0 && !uploadId.isEmpty()) {
            const QJsonObject reply = send(from, block(uploadId, part, document.mid(static_cast<int>(offset), size))).json();
            offset = reply.value(QStringLiteral("currentsize")).toVariant().toLongLong();
            part = reply.value(QStringLiteral("nextpart")).toInt();
            size = reply.value(QStringLiteral("nextsize")).toInt();
        }
        // An empty PUT to the upload's path finishes it. If its reply has no file id, the caller
        // gets an empty string, which is how a failed upload shows.
        Request end;
        end.method = "PUT";
        end.path = QStringLiteral("/api/v5/upload/") + uploadId;
        return send(from, end).json().value(QStringLiteral("fileid")).toString();
    }

    // Returns an empty string if the reply holds no job id. Tests that care about the status or
    // message of a refusal send commit() themselves.
    QString commitJob(const QString& from, const QString& fileId, const QString& format)
    {
        return send(from, commit(fileId, format)).json().value(QStringLiteral("jobid")).toString();
    }

    // The job's final query reply, asked for until it says the job has ended.
    QJsonObject waitForJob(const QString& from, const QString& jobId)
    {
        const QDeadlineTimer deadline(timeoutMs * 3);
        QJsonObject reply;
        while (!deadline.hasExpired()) {
            reply = send(from, get(QStringLiteral("/api/v5/query/") + jobId)).json();
            // A reply without a progress counts as 0, so an error answer is asked for again until
            // the deadline and then reported as a job that did not end.
            if (reply.value(QStringLiteral("progress")).toInt() >= 100)
                return reply;
            QThread::msleep(20);
        }
        // The failure is recorded without leaving the function, which returns a value and so
        // cannot use ASSERT. The caller goes on with the last reply.
        ADD_FAILURE() << "job " << jobId.toStdString() << " did not end";
        return reply;
    }

    // A normal client's round: upload, convert, wait for the result.
    bool convertsSmallDocument(const QString& from)
    {
        // The address is part of the text, so the two clients upload different bytes with
        // different checksums.
        const QString fileId = upload(from, "a small document from " + from.toUtf8(), QStringLiteral("txt"));
        const QString jobId = commitJob(from, fileId, QStringLiteral("html"));
        // The job id is tested first, so a refused commit fails at once instead of being polled
        // for 30 seconds. The default of -1 keeps a missing result_code from passing as 0, the
        // value for success.
        return !jobId.isEmpty()
               && waitForJob(from, jobId).value(QStringLiteral("result")).toObject().value(QStringLiteral("result_code")).toInt(-1)
                      == 0;
    }

    // A table of a million short rows: a conversion that runs for seconds.
    static QByteArray longTable()
    {
        QByteArray table;
        table.reserve(longTableSize());
        for (int i = 0; i < tableRows; ++i)
            table += tableRow;
        return table;
    }
    // A row is 56 bytes with its newline, so the table is 56,000,000 bytes, about 53 MiB. Tests
    // calculate store sizes from this value; a change to the row or the count shifts their
    // margins.
    static qint64 longTableSize() { return qint64(tableRow.size()) * tableRows; }

    static inline const QByteArray tableRow = "1,22,333,4444,55555,666666,7777777,88888888,999999999,0\n";
    static constexpr int tableRows = 1000000;

    // Members are destroyed in reverse order, so the process object goes before the directory. The
    // store is thus not removed from under a service that is still running.
    QTemporaryDir m_temporary;
    QProcess m_process;
    int m_port = 0;
};

// --- connections ----------------------------------------------------------------------------

#if !defined(Q_OS_WIN)

// Each slow client sends a request line and then one header byte every two seconds. Every
// one of them is cut at the head deadline, and meanwhile a normal request from the same
// address is answered at once.
TEST_F(LimitsTest, SlowRequestHeadsAreCutAndHoldNoOneBack)
{
    constexpr int slowClients = 130;
    // The bound for one address is raised to 400 so that the 130 slow clients and the normal
    // request from the same address are all admitted, and the head deadline is what ends the slow
    // ones.
    start({QStringLiteral("--header-timeout-ms"), QStringLiteral("1500"), QStringLiteral("--max-connections-per-address"),
           QStringLiteral("400")});
    std::vector<std::unique_ptr<QTcpSocket>> slow;
    for (int i = 0; i < slowClients; ++i) {
        slow.push_back(std::make_unique<QTcpSocket>());
        ASSERT_TRUE(connectFrom(*slow.back(), first, m_port));
        // The head stops inside a header name and the blank line never follows, so the service
        // cannot regard the request as complete.
        slow.back()->write("GET /api/v5/query/Jslow HTTP/1.1\r\nHost: 127.0.0.1\r\nX");
        slow.back()->flush();
    }
    QElapsedTimer sinceStart;
    sinceStart.start();
    const Reply normal = send(first, get(QStringLiteral("/api/v5/query/Jnone")));
    EXPECT_EQ(normal.status, 404);
    EXPECT_LT(normal.elapsedMs, 1000) << "a normal request beside " << slowClients << " slow heads";
    std::printf("a normal request beside %d slow heads: %lld ms\n", slowClients, static_cast<long long>(normal.elapsedMs));

    // There is no event loop here, so a socket notices that its peer has closed only while it is
    // being waited on. Without the short wait the state would remain connected and the count would
    // never fall.
    const auto open = [&slow] {
        return std::count_if(slow.begin(), slow.end(), [](const std::unique_ptr<QTcpSocket>& socket) {
            socket->waitForReadyRead(1);
            return socket->state() == QAbstractSocket::ConnectedState;
        });
    };
    // The bytes go out 2000 and 4000 ms after the timer started, both later than the 1500 ms
    // deadline. The timer starts once all clients are connected, so the earliest of them have been
    // waiting somewhat longer.
    for (int byte = 1; byte <= 2; ++byte) {
        while (sinceStart.elapsed() < byte * 2000)
            QThread::msleep(20);
        for (const std::unique_ptr<QTcpSocket>& socket : slow) {
            if (socket->state() == QAbstractSocket::ConnectedState) {
                socket->write("-");
                socket->flush();
            }
        }
    }
    const QDeadlineTimer deadline(timeoutMs);
    while (open() > 0 && !deadline.hasExpired())
        QThread::msleep(20);
    EXPECT_EQ(open(), 0) << "slow heads still open after " << sinceStart.elapsed() << " ms";
    EXPECT_EQ(send(first, get(QStringLiteral("/api/v5/query/Jnone"))).status, 404);
}

// 64 MiB of header lines on one connection: the service ends it at the memory bound of a
// request head, long before the last line, and its own memory hardly grows.
TEST_F(LimitsTest, OversizedRequestHeadIsCutAtTheMemoryBound)
{
    start({});
    const qint64 before = residentKiB(m_process.processId(), "VmRSS:");
    ASSERT_GT(before, 0);
    QTcpSocket socket;
    ASSERT_TRUE(connectFrom(socket, first, m_port));
    socket.write("GET /api/v5/query/Jnone HTTP/1.1\r\nHost: 127.0.0.1\r\n");
    // Builds one chunk of about 64 KiB, with numbered names and values of 100 bytes. The chunk is
    // sent again and again, and no blank line ever ends the head.
    QByteArray lines;
    for (int i = 0; lines.size() < 64 * 1024; ++i)
        lines += "X-Filler-" + QByteArray::number(i) + ": " + QByteArray(100, 'f') + "\r\n";
    constexpr qint64 attack = qint64(64) << 20;
    qint64 sent = 0;
    while (sent < attack && socket.state() == QAbstractSocket::ConnectedState) {
        socket.write(lines);
        // Qt's own write buffer is emptied before the next chunk. Otherwise the client would queue
        // the 64 MiB in its own memory, and the amount sent would say little about when the
        // service cut the connection.
        while (socket.bytesToWrite() > 0 && socket.state() == QAbstractSocket::ConnectedState)
            socket.waitForBytesWritten(1000);
        sent += lines.size();
    }
    // The peak is read, not the current size, so memory that was taken and given back in between
    // counts as well. It may lie at most 16 MiB above the value measured before the connection.
    const qint64 peak = residentKiB(m_process.processId(), "VmHWM:");
    std::printf("64 MiB of header lines: cut after %lld KiB sent, service from %lld to %lld KiB at its peak\n",
                static_cast<long long>(sent / 1024), static_cast<long long>(before), static_cast<long long>(peak));
    EXPECT_LT(sent, attack);
    EXPECT_LT(peak - before, 16 * 1024);
    EXPECT_EQ(send(first, get(QStringLiteral("/api/v5/query/Jnone"))).status, 404);
}

TEST_F(LimitsTest, ThousandIdleConnectionsDoNotDelayARequest)
{
    constexpr int idleClients = 1000;
    // The 200 above the idle clients leave room for the other files and sockets of the test and of
    // the service, each of which holds one end of every connection.
    if (!allowOpenFiles(idleClients + 200))
        GTEST_SKIP() << "the hard limit of open files is below " << idleClients + 200;
    // All three settings are raised out of the way: 2000 connections are more than the test opens,
    // and 60 seconds are meant to outlast it, so that no idle connection is cut for its age.
    start({QStringLiteral("--max-connections-per-address"), QStringLiteral("2000"), QStringLiteral("--keep-alive"),
           QStringLiteral("60"), QStringLiteral("--header-timeout-ms"), QStringLiteral("60000")});
    std::vector<std::unique_ptr<QTcpSocket>> idle;
    for (int i = 0; i < idleClients; ++i) {
        idle.push_back(std::make_unique<QTcpSocket>());
        ASSERT_TRUE(connectFrom(*idle.back(), first, m_port)) << "connection " << i;
    }
    const Reply normal = send(first, get(QStringLiteral("/api/v5/query/Jnone")));
    EXPECT_EQ(normal.status, 404);
    EXPECT_LT(normal.elapsedMs, 1000);
    std::printf("a normal request beside %d idle connections: %lld ms\n", idleClients,
                static_cast<long long>(normal.elapsedMs));
    const auto stillOpen = std::count_if(idle.begin(), idle.end(), [](const std::unique_ptr<QTcpSocket>& socket) {
        return socket->state() == QAbstractSocket::ConnectedState;
    });
    EXPECT_EQ(stillOpen, idleClients) << "idle connections are kept for their keep-alive time";
}

#endif

// --- what one client address may hold -------------------------------------------------------

struct ShareRow
{
    // Becomes the last part of the test's name, so it has to consist of letters and digits and
    // differ from row to row.
    const char* name;
    QStringList arguments;
    int status;
    const char* message;  // a part of the refusal's "msg"
    // What the first address does until it is refused; returns the refusal.
    std::function<Reply(LimitsTest& test)> exceed;
};

// The using-declarations make protected members of the fixture public, because the lambdas in the
// table below stand outside the class and could not call them otherwise.
class ShareCheck : public LimitsTest, public ::testing::WithParamInterface<ShareRow>
{
public:
    using LimitsTest::announce;
    using LimitsTest::commit;
    using LimitsTest::commitJob;
    using LimitsTest::longTable;
    using LimitsTest::send;
    using LimitsTest::upload;
};

// The first address reaches its share and is refused, saying which bound; the second is
// served as if nothing had happened.
TEST_P(ShareCheck, OneAddressIsBoundedAndAnotherIsStillServed)
{
    start(GetParam().arguments);
    // The row's lambda gets this very object and casts it back to ShareCheck, so it works on the
    // service that was just started with the row's arguments.
    const Reply refused = GetParam().exceed(*this);
    EXPECT_EQ(refused.status, GetParam().status) << refused.body.toStdString();
    EXPECT_TRUE(refused.message().contains(QLatin1String(GetParam().message))) << refused.body.toStdString();
    EXPECT_FALSE(refused.message().contains(m_temporary.path())) << refused.body.toStdString();
    EXPECT_TRUE(convertsSmallDocument(second));
}

// The rows cover two kinds of refusal: 507 when room in the store runs out, and 429 when a number
// of things is exceeded.
INSTANTIATE_TEST_SUITE_P(
    Shares, ShareCheck,
    ::testing::Values(
        // A quarter of 8 MiB; each announcement takes only its first block of 1 MiB.
        ShareRow{"store", {"--store-capacity", "8388608", "--block-size", "1048576"}, 507, "share of the store",
                 [](LimitsTest& test) {
                     // The share is 2 MiB, so two first blocks fill it and the third is refused.
                     // If the announced 4 MiB counted in full, the first announcement would
                     // already fail.
                     auto& check = static_cast<ShareCheck&>(test);
                     EXPECT_EQ(check.send(first, ShareCheck::announce(4 << 20)).status, 200);
                     EXPECT_EQ(check.send(first, ShareCheck::announce(4 << 20)).status, 200);
                     return check.send(first, ShareCheck::announce(4 << 20));
                 }},
        // A quarter of eight open uploads.
        ShareRow{"openUploads", {"--max-open-uploads", "8"}, 429, "uploads of one client address are open",
                 [](LimitsTest& test) {
                     // The announcements are of ten bytes, so that the number of open uploads is
                     // reached long before the room in the store.
                     auto& check = static_cast<ShareCheck&>(test);
                     EXPECT_EQ(check.send(first, ShareCheck::announce(10)).status, 200);
                     EXPECT_EQ(check.send(first, ShareCheck::announce(10)).status, 200);
                     return check.send(first, ShareCheck::announce(10));
                 }},
        // A quarter of 400 MiB: the long table and the room its running job's result may
        // need take all of it.
        ShareRow{"results", {"--store-capacity", "419430400"}, 507, "share of the store",
                 [](LimitsTest& test) {
                     // The share is 104,857,600 bytes and the table takes 56,000,000 of them. The
                     // first job must still be accepted with the 48,857,600 that remain; the
                     // second commit then finds nothing left.
                     auto& check = static_cast<ShareCheck&>(test);
                     const QString fileId = check.upload(first, ShareCheck::longTable(), QStringLiteral("csv"));
                     EXPECT_FALSE(check.commitJob(first, fileId, QStringLiteral("json")).isEmpty());
                     return check.send(first, ShareCheck::commit(fileId, QStringLiteral("json")));
                 }}),
    [](const auto& info) { return std::string(info.param.name); });

// A block's body is read only while no other block of its upload is arriving, so that the
// bodies in memory at once are bounded by the open uploads; a block that never arrives
// whole gives its turn back when its connection ends.
TEST_F(LimitsTest, OneBlockOfAnUploadArrivesAtATime)
{
    start({QStringLiteral("--block-size"), QStringLiteral("1000")});
    const QByteArray document(3000, 'b');
    const QString uploadId = send(first, startUpload(document, QStringLiteral("txt"))).json()
                                 .value(QStringLiteral("uploadid")).toString();
    ASSERT_FALSE(uploadId.isEmpty());
    auto partial = std::make_unique<QTcpSocket>();
    ASSERT_TRUE(connectFrom(*partial, first, m_port));
    // The last 900 bytes are held back, so the whole head and 100 of the 1000 body bytes arrive.
    // The service has accepted the block but cannot finish reading it.
    partial->write(wireBytes(block(uploadId, 1, document.left(1000))).chopped(900));
    ASSERT_TRUE(partial->waitForBytesWritten(timeoutMs));
    // Gives the service time to read the head and take the upload's turn; otherwise the next block
    // could get there first.
    QThread::msleep(200);

    // The same part comes from the other address, which shows that the turn belongs to the upload
    // and not to a client.
    const Reply meanwhile = send(second, block(uploadId, 1, document.left(1000)));
    EXPECT_EQ(meanwhile.status, 409) << meanwhile.body.toStdString();
    EXPECT_TRUE(meanwhile.message().contains(QLatin1String("arriving already"))) << meanwhile.body.toStdString();

    // Destroying the socket closes the connection with the block unfinished.
    partial.reset();
    const QDeadlineTimer deadline(timeoutMs);
    Reply afterwards;
    // The service notices the closed connection in its own time, so the block is repeated until it
    // is taken. The status starts at 0, so at least one attempt is made.
    while (afterwards.status != 200 && !deadline.hasExpired()) {
        afterwards = send(first, block(uploadId, 1, document.left(1000)));
        if (afterwards.status != 200)
            QThread::msleep(20);
    }
    EXPECT_EQ(afterwards.status, 200) << afterwards.body.toStdString();
    // The next part is 2, so the broken first attempt was not counted as a part.
    EXPECT_EQ(afterwards.json().value(QStringLiteral("nextpart")).toInt(), 2);
}

// The largest announcement there is takes one block of the store, not the store: others,
// and the announcer itself, still convert.
TEST_F(LimitsTest, LargestAnnouncementLocksNoOneOut)
{
    start({});
    // This upload stays open while both clients convert, so its reservation is in force during
    // both rounds.
    EXPECT_EQ(send(first, announce(2147483647)).status, 200);
    EXPECT_TRUE(convertsSmallDocument(second));
    EXPECT_TRUE(convertsSmallDocument(first));
}

TEST_F(LimitsTest, IdleUploadIsDroppedAndGivesItsRoomBack)
{
    // The store holds 1000 bytes and one address may take all of it, so a single announcement of
    // 1000 fills it. The second address can then be refused for lack of room alone.
    start({QStringLiteral("--upload-idle-ms"), QStringLiteral("300"), QStringLiteral("--store-capacity"),
           QStringLiteral("1000"), QStringLiteral("--address-store-share"), QStringLiteral("100")});
    const QString idle = send(first, announce(1000)).json().value(QStringLiteral("uploadid")).toString();
    ASSERT_FALSE(idle.isEmpty());
    EXPECT_EQ(send(second, announce(1000)).status, 507);
    // Twice the idle time, so the upload has expired when the next announcement arrives. That
    // announcement now fits, and the old upload id is no longer known.
    QThread::msleep(600);
    EXPECT_EQ(send(second, announce(1000)).status, 200);
    EXPECT_EQ(send(first, block(idle, 1, QByteArray(1000, 'x'))).status, 404);
}

// --- jobs and held queries -------------------------------------------------------------------

TEST_F(LimitsTest, HeldQueriesAreBoundedAndTheRestAnsweredAtOnce)
{
    // The hold of 8000 ms is shorter than the 10 seconds exchange() waits, so even a query held
    // for its full time is answered before the client gives up. The share of 100 leaves room for
    // the long table and its result.
    start({QStringLiteral("--max-held-queries"), QStringLiteral("2"), QStringLiteral("--query-hold-ms"),
           QStringLiteral("8000"), QStringLiteral("--address-store-share"), QStringLiteral("100")});
    const QString jobId = commitJob(first, upload(first, longTable(), QStringLiteral("csv")), QStringLiteral("json"));
    ASSERT_FALSE(jobId.isEmpty());
    // The request is built once, and each thread gets its own copy of the bytes and the port.
    // exchange() creates its socket in the thread that uses it, as Qt sockets require.
    const QByteArray query = wireBytes(get(QStringLiteral("/api/v5/query/") + jobId));
    const int port = m_port;
    std::vector<std::future<Reply>> held;
    for (int i = 0; i < 2; ++i)
        held.push_back(std::async(std::launch::async, [port, query] { return exchange(first, port, query); }));
    // Lets both queries reach the service and take the two places before the third one is sent.
    QThread::msleep(300);

    // It comes from the other address and still finds no place, so the bound is on the service as
    // a whole. It gets the job's present progress instead of an error.
    const Reply beyond = send(second, get(QStringLiteral("/api/v5/query/") + jobId));
    EXPECT_EQ(beyond.status, 200);
    EXPECT_LT(beyond.json().value(QStringLiteral("progress")).toInt(), 100) << beyond.body.toStdString();
    EXPECT_LT(beyond.elapsedMs, 1000);
    // A wait of zero just looks: timeout means that the thread is still in exchange(), so its
    // query has not been answered.
    for (const std::future<Reply>& reply : held)
        EXPECT_EQ(reply.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout) << "held until the job ends";

    // The end of the job answers both held queries.
    EXPECT_EQ(send(first, cancel(jobId)).status, 200);
    // Cancelling counts as an end of the job, so the held replies report a progress of 100.
    for (std::future<Reply>& future : held) {
        ASSERT_EQ(future.wait_for(std::chrono::milliseconds(timeoutMs)), std::future_status::ready);
        const Reply reply = future.get();
        EXPECT_EQ(reply.json().value(QStringLiteral("progress")).toInt(), 100) << reply.body.toStdString();
    }
}

// Two long jobs take the room their results may need (20 times their input, at most 1 GiB)
// when they start; a third finds none left, and once they have stopped there is room again.
TEST_F(LimitsTest, RunningJobsTakeTheirResultsRoomWhenTheyStart)
{
    // Twenty times the table is 1,120,000,000 bytes, just above 1 GiB (1,073,741,824), so the
    // upper bound applies. A noticeably smaller table would make the factor of 20 decide instead.
    const qint64 resultRoom = qMin(qint64(1) << 30, 20 * longTableSize());
    // The store fits the table, two results and 512 KiB. After two commits only those 512 KiB are
    // left, far less than a third result may need.
    const qint64 room = longTableSize() + 2 * resultRoom + 512 * 1024;
    start({QStringLiteral("--store-capacity"), QString::number(room), QStringLiteral("--address-store-share"),
           QStringLiteral("100")});
    const QString fileId = upload(first, longTable(), QStringLiteral("csv"));
    ASSERT_FALSE(fileId.isEmpty());
    const QStringList running{commitJob(first, fileId, QStringLiteral("json")), commitJob(first, fileId, QStringLiteral("json"))};
    // A refused commit yields an empty id, so this asserts that both jobs were started.
    ASSERT_FALSE(running.contains(QString()));
    const Reply third = send(first, commit(fileId, QStringLiteral("json")));
    EXPECT_EQ(third.status, 507) << third.body.toStdString();
    EXPECT_TRUE(third.message().contains(QLatin1String("no room left for results"))) << third.body.toStdString();

    for (const QString& jobId : running)
        EXPECT_EQ(send(first, cancel(jobId)).status, 200);
    const QDeadlineTimer deadline(timeoutMs);
    int status = 0;
    // The room comes back when the jobs have stopped, which may be later than the answer to the
    // cancel, so the commit is tried again. The one that gets through is cancelled at once, so no
    // long job is left for TearDown().
    while (status != 200 && !deadline.hasExpired()) {
        const Reply again = send(first, commit(fileId, QStringLiteral("txt")));
        status = again.status;
        if (status == 200)
            EXPECT_EQ(send(first, cancel(again.json().value(QStringLiteral("jobid")).toString())).status, 200);
        else
            QThread::msleep(50);
    }
    EXPECT_EQ(status, 200) << "the cancelled jobs gave their room back";
}

TEST_F(LimitsTest, RunningJobsAreBounded)
{
    // With 16 GiB and a share of 100, two reservations of 1 GiB each fit easily. The number of
    // jobs is then the one bound the third commit can meet.
    start({QStringLiteral("--max-jobs"), QStringLiteral("2"), QStringLiteral("--address-store-share"), QStringLiteral("100"),
           QStringLiteral("--store-capacity"), QString::number(qint64(16) << 30)});
    const QString fileId = upload(first, longTable(), QStringLiteral("csv"));
    const QStringList running{commitJob(first, fileId, QStringLiteral("json")), commitJob(first, fileId, QStringLiteral("json"))};
    ASSERT_FALSE(running.contains(QString()));
    // The commit comes from an address that runs no job itself, so it is the total over all
    // addresses that is bounded.
    const Reply third = send(second, commit(fileId, QStringLiteral("json")));
    EXPECT_EQ(third.status, 429) << third.body.toStdString();
    EXPECT_TRUE(third.message().contains(QLatin1String("2 jobs are running already"))) << third.body.toStdString();
    for (const QString& jobId : running)
        EXPECT_EQ(send(first, cancel(jobId)).status, 200);
}

#if !defined(Q_OS_WIN)
// A converter's message that names its input file says nothing of where the store is.
TEST_F(LimitsTest, JobMessageNeverShowsTheStorePath)
{
    QTemporaryDir bin;
    ASSERT_TRUE(bin.isValid());
    const QString program = bin.filePath(QStringLiteral("office"));
    QFile script(program);
    ASSERT_TRUE(script.open(QIODevice::WriteOnly));
    script.write("#!/bin/sh\necho \"cannot load $*\"\nexit 0\n");
    // The file must be closed before it is run: this flushes the text, and the system may refuse
    // to execute a file that is still open for writing.
    script.close();
    script.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    start({QStringLiteral("--office-program"), program});
    // The literal is split because a hex escape takes in as many hex digits as follow: joined up,
    // the "a" of "an" would become part of it. The four leading bytes are those of a ZIP archive,
    // the container of a docx.
    const QString jobId = commitJob(first, upload(first, "PK\x03\x04" "an office document", QStringLiteral("docx")), QStringLiteral("pdf"));
    const QJsonObject result = waitForJob(first, jobId).value(QStringLiteral("result")).toObject();
    const QString message = result.value(QStringLiteral("msg")).toString();
    // Shows that the converter's words did reach the message; without this, the two checks below
    // would also pass on an empty message.
    EXPECT_TRUE(message.contains(QLatin1String("cannot load"))) << message.toStdString();
    EXPECT_FALSE(message.contains(m_temporary.path())) << message.toStdString();
    EXPECT_FALSE(message.contains(QLatin1String("zn-convd-"))) << message.toStdString();
}
#endif

#if !defined(Q_OS_WIN)
// A copy from cloud storage that cannot go on (its document is a pipe nobody writes yet)
// holds its own request only: the server answers others meanwhile.
TEST_F(LimitsTest, SlowCopyFromCloudStorageHoldsUpNoOtherRequest)
{
    QTemporaryDir cloud;
    ASSERT_TRUE(cloud.isValid());
    // The pipe is named after this checksum, and the request below gives the same checksum and the
    // 13 bytes of that text as size, so the service is led to the pipe.
    const QByteArray md5 = md5Hex("never written");
    const QString pipe = cloud.filePath(QString::fromLatin1(md5) + QStringLiteral(".txt"));
    // Opening a pipe for reading blocks until someone opens it for writing, which keeps the copy
    // waiting for as long as the test wants.
    ASSERT_EQ(mkfifo(QFile::encodeName(pipe).constData(), 0600), 0);
    start({QStringLiteral("--cloud-dir"), cloud.path()});

    Request fromCloud;
    fromCloud.method = "POST";
    fromCloud.path = QStringLiteral("/api/v5/divedu/upload");
    fromCloud.contentType = "application/json";
    fromCloud.body = QJsonDocument(QJsonObject{{QStringLiteral("md5"), QString::fromLatin1(md5)},
                                               {QStringLiteral("size"), 13},
                                               {QStringLiteral("type"), QStringLiteral("txt")}})
                         .toJson(QJsonDocument::Compact);
    const QByteArray bytes = wireBytes(fromCloud);
    const int port = m_port;
    // The request runs in a thread of its own because exchange() blocks until the reply is there.
    // Port and bytes are captured by value.
    auto copying = std::async(std::launch::async, [port, bytes] { return exchange(first, port, bytes); });
    QThread::msleep(300);
    const Reply other = send(second, get(QStringLiteral("/api/v5/query/Jnone")));
    EXPECT_EQ(other.status, 404);
    EXPECT_LT(other.elapsedMs, 1000);
    // The copy is still waiting, so the quick answer above was given beside it and not after it.
    EXPECT_EQ(copying.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);

    // A writer that comes and goes lets the copy see an empty document, not the one named.
    QFile writer(pipe);
    // Opening for writing succeeds because the copy is waiting at the other end, and this releases
    // it. Closing without writing makes it read the end of the file at once.
    ASSERT_TRUE(writer.open(QIODevice::WriteOnly));
    writer.close();
    ASSERT_EQ(copying.wait_for(std::chrono::milliseconds(timeoutMs)), std::future_status::ready);
    const Reply copied = copying.get();
    EXPECT_EQ(copied.status, 404) << copied.body.toStdString();
}
#endif

// --- request dates ---------------------------------------------------------------------------

struct DateRow
{
    const char* name;
    const char* date;     // the request's Date header
    const char* now;      // the service's clock, UTC
    bool accepted;
};

// No service is started here: the rows call ZnSignatureCheck directly, so the clock can be passed
// in as a value.
class DateCheck : public ::testing::TestWithParam<DateRow>
{
public:
    // Under a zone whose clocks skip an hour in spring; restored afterwards.
    static void SetUpTestSuite()
    {
        // A variable that is not set comes back as a null array, which TearDownTestSuite() uses to
        // tell an unset TZ from an empty one.
        s_zone = qgetenv("TZ");
        qputenv("TZ", "Europe/Berlin");
        // Changing the variable is not enough: tzset() makes the C library read the zone again.
        // The same holds when it is restored.
        tzset();
    }
    static void TearDownTestSuite()
    {
        if (s_zone.isNull())
            qunsetenv("TZ");
        else
            qputenv("TZ", s_zone);
        tzset();
    }

private:
    static inline QByteArray s_zone;
};

TEST_P(DateCheck, RequestDateIsReadInUtc)
{
    ZnHttpRequest request;
    request.method = "GET";
    request.path = QStringLiteral("/api/v5/query/J1");
    const QString date = QString::fromLatin1(GetParam().date);
    // The signature is made over the date text exactly as the row gives it, even an impossible
    // one. It matches in all rows, which leaves the date to decide the outcome.
    const QByteArray signature = authorization(request.method, request.path, date, QByteArray());
    request.headers = {{"client-type", clientType.toUtf8()}, {"client-chan", "c"},         {"client-lang", "l"},
                       {"cookie", "tez_sid=1"},              {"date", date.toUtf8()},      {"uri", request.path.toUtf8()},
                       {"authorization", signature}};
    const ZnSignatureCheck check(accessKey, secretKey);
    const QDateTime now = QDateTime::fromString(QString::fromLatin1(GetParam().now), Qt::ISODate);
    ASSERT_TRUE(now.isValid());
    // failure() returns a reason, and an empty text means that the request was accepted.
    EXPECT_EQ(check.failure(request, now).isEmpty(), GetParam().accepted) << check.failure(request, now).toStdString();
}

// Read as Berlin time, the first two dates would be at least an hour off and be refused. Ten
// minutes from the clock pass and twenty do not, so the tolerance lies between. The last row's
// clock shows 2 March, the day 30 February would roll over to, so a lenient reading of the date
// would be accepted and fail the test.
INSTANTIATE_TEST_SUITE_P(
    Dates, DateCheck,
    ::testing::Values(
        // 02:30 on the last Sunday of March does not exist on a Berlin clock.
        DateRow{"inTheSpringGapOfTheLocalZone", "Sun, 29 Mar 2026 02:30:00 GMT", "2026-03-29T02:31:00Z", true},
        // 02:30 happens twice on a Berlin clock in October.
        DateRow{"inTheAutumnRepeatOfTheLocalZone", "Sun, 25 Oct 2026 02:30:00 GMT", "2026-10-25T02:29:00Z", true},
        DateRow{"anOrdinaryDay", "Wed, 01 Jul 2026 12:00:00 GMT", "2026-07-01T12:10:00Z", true},
        DateRow{"tooFarFromTheClock", "Sun, 29 Mar 2026 02:30:00 GMT", "2026-03-29T02:50:00Z", false},
        DateRow{"noSuchDay", "Sun, 30 Feb 2026 02:30:00 GMT", "2026-03-02T02:30:00Z", false}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
