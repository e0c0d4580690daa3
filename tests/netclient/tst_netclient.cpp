/*
 * Drives ZnNetworkManager over loopback and checks what reaches the wire and what comes back. A
 * request returns a serial at once, its transfer runs on a network thread that managers share, and
 * finished() brings the reply to a ReplyCollector in the collector's own thread, where the serial
 * tells replies apart. Most tests script a TestServer first; small raw TCP peers stand in where a
 * reply has to be malformed, slow or cut off. Environment settings are put in place before the
 * manager they are meant for is created. The retry rules, the error numbers and the creation of
 * body sources are also tested by direct calls.
 */
#include "netclient/ZnBodySink.h"
#include "netclient/ZnBodySource.h"
#include "netclient/ZnNetworkChannel.h"
#include "netclient/ZnNetworkError.h"
#include "netclient/ZnNetworkManager.h"
#include "netclient/ZnNetworkRetryPolicy.h"
#include "netclient/ZnNetworkSettings.h"
#include "netclient/ZnNetworkThread.h"
#include "support/ConnectProxy.h"
#include "support/ScopedEnvironment.h"
#include "support/TableRows.h"
#include "support/TestContent.h"
#include "support/TestServer.h"
#include "support/Wait.h"

#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QHostAddress>
#include <QLoggingCategory>
#include <QMutex>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QProcess>
#include <QRegularExpression>
#include <QSet>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTemporaryFile>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>
#include <QTimer>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <iostream>
#include <memory>

using zntest::ConnectProxy;
using zntest::RawHeaders;
using zntest::RecordedRequest;
using zntest::ScopedEnvironment;
using zntest::ScriptedResponse;
using zntest::TestServer;

namespace {

// Longer than pendingDelayMs on purpose: if an abort or a timeout did not work, the delayed answer
// would still arrive after 8 s, inside this wait, and the test would report a wrong error instead
// of a missing reply.
constexpr int waitMs = 10000;
// Long enough that a delayed answer is still pending when a test acts on it.
constexpr int pendingDelayMs = 8000;

ZnNetworkRequest makeRequest(const QUrl& url,
                             ZnNetworkRequest::Method method = ZnNetworkRequest::Get,
                             const QMap<QString, QVariant>& headers = {})
{
    return ZnNetworkRequest(QStringLiteral("doTest"), url, method, headers);
}

ScriptedResponse plain(int status, const QByteArray& body = QByteArray(), int delayMs = 0)
{
    ScriptedResponse reply;
    reply.status = status;
    reply.body = body;
    reply.contentType = "application/octet-stream";
    reply.delayMs = delayMs;
    return reply;
}

// The handler owns a copy of the reply, so a test may change or drop its own afterwards. A reply
// has to be complete before it is passed in here.
zntest::Handler answer(const ScriptedResponse& reply)
{
    return [reply](const RecordedRequest&) { return reply; };
}

} // namespace

// Receives finished() the way the engine does: connected by the signal's text with the
// automatic type, in the thread this object lives in.
class ReplyCollector : public QObject
{
    Q_OBJECT

public:
    explicit ReplyCollector(ZnNetworkManager& manager)
    {
        // The text is matched only at run time: if the signal's signature changes, connect() just
        // prints a warning and no reply is ever counted. As the manager emits from the network
        // thread, the automatic type becomes a queued call, which needs the reply's type to be
        // known to Qt's meta-type system.
        connect(&manager, SIGNAL(finished(const ZnNetworkReply&)), this,
                SLOT(collect(const ZnNetworkReply&)));
    }

    int count() const { return m_replies.size(); }
    const QList<ZnNetworkReply>& replies() const { return m_replies; }
    const QList<QThread*>& threads() const { return m_threads; }
    // Returns as soon as at least that many replies are in. It does not notice a surplus, so tests
    // that care about duplicates check count() or repliesFor() afterwards.
    bool waitFor(int count, int timeoutMs = waitMs)
    {
        return zntest::waitFor([this, count] { return m_replies.size() >= count; }, timeoutMs);
    }
    // Gives all replies with the serial, not just the first: a request that ended twice shows as a
    // list of two, one that has not ended as an empty list.
    QList<ZnNetworkReply> repliesFor(ZnNetworkSerial serial) const
    {
        QList<ZnNetworkReply> found;
        for (const ZnNetworkReply& reply : m_replies) {
            if (reply.getSerial() == serial)
                found.append(reply);
        }
        return found;
    }

private slots:
    // Runs in the collector's own thread and takes no lock. Another thread may read the lists only
    // through a blocking call into that thread or after it has ended. Both lists grow together, so
    // entry i of one belongs to entry i of the other.
    void collect(const ZnNetworkReply& reply)
    {
        m_replies.append(reply);
        m_threads.append(QThread::currentThread());
    }

private:
    QList<ZnNetworkReply> m_replies;
    QList<QThread*> m_threads;
};

// Sends requests from its own thread, as the engine's worker does.
class RequestWorker : public QObject
{
    Q_OBJECT

public:
    explicit RequestWorker(ZnNetworkManager& manager)
        : m_manager(manager)
    {
    }

    // The caller is blocked until the lambda has run in the worker's thread, which is why it may
    // capture locals by reference. The worker has to be in another thread with a running event
    // loop: called from its own thread this would deadlock, and without a loop it would never
    // return.
    ZnNetworkSerial request(const ZnNetworkRequest& request)
    {
        ZnNetworkSerial serial;
        QMetaObject::invokeMethod(
            this, [&] { serial = m_manager.request(request); }, Qt::BlockingQueuedConnection);
        return serial;
    }
    bool abort(ZnNetworkSerial serial)
    {
        bool aborted = false;
        QMetaObject::invokeMethod(
            this, [&] { aborted = m_manager.abort(serial); }, Qt::BlockingQueuedConnection);
        return aborted;
    }

private:
    ZnNetworkManager& m_manager;
};

// A peer on a loopback address that speaks raw TCP. Each connection is served as the kind
// of peer says and deleted once it is closed.
class LoopbackPeer : public QObject
{
    Q_OBJECT

public:
    // Port 0 lets the system choose a free port, which port() then reports. A fixed port is for a
    // test that needs a peer to appear at a port the client already knows.
    explicit LoopbackPeer(const QHostAddress& address = QHostAddress(QHostAddress::LocalHost),
                          quint16 port = 0)
    {
        connect(&m_listener, &QTcpServer::newConnection, this, &LoopbackPeer::onConnection);
        m_listener.listen(address, port);
    }

    quint16 port() const { return m_listener.serverPort(); }

protected:
    // Called from the event loop, never from the constructor, so the subclass is complete by then.
    // An implementation connects its handlers and returns; the base takes care of the socket's
    // deletion.
    virtual void serve(QTcpSocket* socket) = 0;

private slots:
    void onConnection()
    {
        // One newConnection signal can stand for several waiting connections, so the queue is
        // emptied; taking one per signal could leave a client unserved.
        while (QTcpSocket* socket = m_listener.nextPendingConnection()) {
            serve(socket);
            connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
        }
    }

private:
    QTcpServer m_listener;
};

// Passes TCP bytes between a loopback address and the test server and counts the
// connections; on a second loopback address, TLS meets the server's certificate under a
// host name the certificate does not name.
class LoopbackPipe : public LoopbackPeer
{
public:
    LoopbackPipe(const QHostAddress& address, quint16 targetPort, quint16 port = 0)
        : LoopbackPeer(address, port)
        , m_targetPort(targetPort)
    {
    }

    int connections() const { return m_connections; }

private:
    void serve(QTcpSocket* downstream) override
    {
        ++m_connections;
        // The upstream socket is a child of the downstream one and goes with it. Bytes that arrive
        // before the upstream connection is up are kept in QTcpSocket's write buffer and sent once
        // it is.
        auto* upstream = new QTcpSocket(downstream);
        upstream->connectToHost(QHostAddress::LocalHost, m_targetPort);
        pipe(downstream, upstream);
        pipe(upstream, downstream);
    }

    // One direction only, so serve() calls it twice. The receiver is the context of the lambda,
    // which is thus never called with a deleted target. When one side closes, disconnectFromHost()
    // still sends what is buffered for the other before it closes too.
    static void pipe(QTcpSocket* from, QTcpSocket* to)
    {
        connect(from, &QTcpSocket::readyRead, to, [from, to] { to->write(from->readAll()); });
        connect(from, &QTcpSocket::disconnected, to, &QTcpSocket::disconnectFromHost);
    }

    quint16 m_targetPort;
    int m_connections = 0;
};

// Answers the first request of each connection with the bytes given, as they stand, and
// closes the connection afterwards if told to.
class RawReplyPeer : public LoopbackPeer
{
public:
    RawReplyPeer(const QByteArray& reply, bool closeAfter)
        : m_reply(reply)
        , m_closeAfter(closeAfter)
    {
    }

private:
    void serve(QTcpSocket* socket) override
    {
        // These two belong to one connection and live as long as the lambda that holds them. The
        // head may arrive in several pieces, so it is gathered until the blank line; after the
        // answer anything further on the connection is read and ignored.
        auto head = std::make_shared<QByteArray>();
        auto answered = std::make_shared<bool>(false);
        connect(socket, &QTcpSocket::readyRead, socket, [this, socket, head, answered] {
            *head += socket->readAll();
            if (*answered || !head->contains("\r\n\r\n"))
                return;
            *answered = true;
            socket->write(m_reply);
            if (m_closeAfter)
                socket->disconnectFromHost();
        });
    }

    const QByteArray m_reply;
    const bool m_closeAfter;
};

// Closes each connection once a request arrives on it, before any answer.
class HangUpListener : public LoopbackPeer
{
private:
    void serve(QTcpSocket* socket) override
    {
        // Closing as soon as the first bytes are in means that the client has sent its request and
        // gets not one byte back, unlike a refused connection, where nothing was sent.
        connect(socket, &QTcpSocket::readyRead, socket, &QTcpSocket::close);
    }
};

// Answers every request with 200 and a body that comes in chunks, one per interval.
class TricklingPeer : public LoopbackPeer
{
public:
    TricklingPeer(const QByteArray& chunk, int chunks, int intervalMs)
        : m_chunk(chunk)
        , m_chunks(chunks)
        , m_intervalMs(intervalMs)
    {
    }

private:
    void serve(QTcpSocket* socket) override
    {
        connect(socket, &QTcpSocket::readyRead, socket, [this, socket] { answer(socket); });
    }

    void answer(QTcpSocket* socket)
    {
        // The request gathers in a member of the peer that is not cleared, so one peer is good for
        // one request. Until the blank line has arrived nothing is sent.
        m_request += socket->readAll();
        if (!m_request.contains("\r\n\r\n"))
            return;
        // The head goes out at once and announces the whole body, for example 8 chunks of 1024
        // bytes as 8192. The first chunk follows only after one interval, so the body takes chunks
        // times interval: 8 times 250 ms are 2 s.
        socket->write("HTTP/1.1 200 OK\r\nContent-Length: "
                      + QByteArray::number(m_chunk.size() * m_chunks) + "\r\n\r\n");
        // As a child of the socket the timer stops with the connection when the client gives up in
        // the middle, and no write goes to a deleted socket.
        auto* timer = new QTimer(socket);
        auto sent = std::make_shared<int>(0);
        connect(timer, &QTimer::timeout, socket, [this, socket, timer, sent] {
            socket->write(m_chunk);
            if (++*sent == m_chunks)
                timer->stop();
        });
        timer->start(m_intervalMs);
    }

    QByteArray m_request;
    const QByteArray m_chunk;
    const int m_chunks;
    const int m_intervalMs;
};

// The members' order is part of the setup: the retry setting has to be in the environment before
// the manager reads it, and the collector needs the manager. A test that wants another number of
// retries therefore sets the variable and creates a manager of its own.
class NetClient : public ::testing::Test
{
protected:
    // Counts from the replies already in, so it can be called several times in one test and does
    // not take an earlier reply for its own. It then picks the reply by serial. When none came,
    // the expectations fail and a default reply is returned, so the caller's checks still run.
    ZnNetworkReply fetch(const ZnNetworkRequest& request)
    {
        const int before = collector.count();
        const ZnNetworkSerial serial = manager.request(request);
        EXPECT_TRUE(collector.waitFor(before + 1)) << "no reply within " << waitMs << " ms";
        const QList<ZnNetworkReply> found = collector.repliesFor(serial);
        EXPECT_EQ(found.size(), 1);
        return found.value(0);
    }

    // One attempt per request, so each outcome is that of one transfer; retries have
    // tests of their own.
    const ScopedEnvironment retriesOff{"ZNTRANSFER_RETRIES", "0"};
    TestServer server;
    ZnNetworkManager manager;
    ReplyCollector collector{manager};
};

// --- delivery ---------------------------------------------------------------------------

TEST_F(NetClient, FinishedComesFromTheNetworkThreadAfterRequestReturned)
{
    server.on("GET", "/ok", answer(plain(200, "fine")));
    std::atomic<QThread*> emittingThread{nullptr};
    // This connection has no receiver object, so the lambda runs directly in the thread that
    // emits. The collector's connection is queued to this thread. Together they tell where the
    // signal came from and where it was delivered. The variable is atomic because it is written in
    // the other thread.
    QObject::connect(&manager, &ZnNetworkManager::finished, [&](const ZnNetworkReply&) {
        emittingThread = QThread::currentThread();
    });

    // A line break in a header value makes the client refuse the request. A refusal, too, has to
    // come as a later finished() and not as a call back from inside request(), when the caller
    // does not have the serial yet.
    const QMap<QString, QVariant> refused{{QStringLiteral("X-Bad"), QByteArray("a\nb")}};
    const ZnNetworkSerial sent = manager.request(makeRequest(server.url("/ok")));
    const ZnNetworkSerial refusedSerial =
        manager.request(makeRequest(server.url("/ok"), ZnNetworkRequest::Get, refused));
    // Queued calls reach the collector only once this thread runs its event loop, which it has not
    // done since the requests. A reply counted here would have been delivered from within
    // request().
    EXPECT_EQ(collector.count(), 0);

    ASSERT_TRUE(collector.waitFor(2));
    EXPECT_TRUE(sent.isValid());
    EXPECT_NE(sent, refusedSerial);
    EXPECT_EQ(collector.repliesFor(sent).size(), 1);
    EXPECT_EQ(collector.repliesFor(refusedSerial).size(), 1);
    EXPECT_NE(emittingThread.load(), nullptr);
    EXPECT_NE(emittingThread.load(), QThread::currentThread());
    for (QThread* thread : collector.threads())
        EXPECT_EQ(thread, QThread::currentThread());
}

TEST_F(NetClient, EveryRequestEndsOnceWithItsOwnSerial)
{
    server.on("GET", "/n/.*", [](const RecordedRequest& request) {
        return plain(200, request.path);
    });
    constexpr int requestCount = 20;
    QMap<quint64, QByteArray> expectedBodies;
    for (int i = 0; i < requestCount; ++i) {
        const QByteArray path = "/n/" + QByteArray::number(i);
        const ZnNetworkSerial serial =
            manager.request(makeRequest(server.url(QString::fromLatin1(path))));
        expectedBodies.insert(serial.value(), path);
    }
    ASSERT_TRUE(collector.waitFor(requestCount));
    ASSERT_TRUE(server.waitForRequests(requestCount));
    EXPECT_EQ(collector.count(), requestCount);
    // take() removes the entry, so a second reply with the same serial would be compared with an
    // empty array and fail. The map being empty at the end shows that no request went without its
    // reply.
    for (const ZnNetworkReply& reply : collector.replies())
        EXPECT_EQ(reply.getData(), expectedBodies.take(reply.getSerial().value()));
    EXPECT_TRUE(expectedBodies.isEmpty());
}

// --- statuses are answers ----------------------------------------------------------------

struct StatusRow
{
    const char* name;
    int status;
    QByteArray body;
    RawHeaders headers;
};

ZNTEST_PRINT_ROW_AS_ITS_NAME(StatusRow)

using NetClientStatus = zntest::TableTest<NetClient, StatusRow>;

// The second route is a trap for redirects: a client that followed Location would bring back
// "redirect target" and raise the request count to 2. The reply header is asked for in lower case
// although it was sent as X-Reply, so the lookup has to ignore case.
TEST_P(NetClientStatus, StatusComesBackWithErrorZeroAndTheBody)
{
    const StatusRow& row = GetParam();
    ScriptedResponse scripted = plain(row.status, row.body);
    scripted.headers = row.headers;
    scripted.headers.append(qMakePair(QByteArray("X-Reply"), QByteArray("scripted")));
    server.on("GET", "/status", answer(scripted));
    server.on("GET", "/elsewhere", answer(plain(200, "redirect target")));

    const ZnNetworkReply reply = fetch(makeRequest(server.url("/status")));

    EXPECT_EQ(reply.getError(), 0);
    EXPECT_EQ(reply.getHTTPStatusCode(), row.status);
    EXPECT_EQ(reply.getData(), row.body);
    EXPECT_EQ(reply.getHeader("x-reply"), QByteArray("scripted"));
    for (const auto& header : row.headers)
        EXPECT_EQ(reply.getHeader(header.first), header.second);
    EXPECT_EQ(server.requestCount(), 1) << "a redirect was followed";
}

// 503 is among the statuses a client with retries would ask for again. It counts one request here
// only because the fixture turns retries off; NetClientRetry covers the other case.
INSTANTIATE_TEST_SUITE_P(
    Statuses, NetClientStatus,
    ::testing::Values(
        StatusRow{"Ok", 200, "done", {}}, StatusRow{"Created", 201, "{}", {}},
        StatusRow{"NoContent", 204, "", {}}, StatusRow{"PartialContent", 206, "part", {}},
        StatusRow{"MovedPermanently", 301, "", {{"Location", "/elsewhere"}}},
        StatusRow{"Found", 302, "", {{"Location", "/elsewhere"}}},
        StatusRow{"TemporaryRedirect", 307, "", {{"Location", "/elsewhere"}}},
        StatusRow{"BadRequest", 400, "bad", {}},
        StatusRow{"Unauthorized", 401, "who", {{"WWW-Authenticate", "Basic realm=\"zn\""}}},
        StatusRow{"Forbidden", 403, "no", {}}, StatusRow{"NotFound", 404, "missing", {}},
        StatusRow{"MethodNotAllowed", 405, "", {}}, StatusRow{"Conflict", 409, "again", {}},
        StatusRow{"Gone", 410, "", {}}, StatusRow{"RangeNotSatisfiable", 416, "", {}},
        StatusRow{"Teapot", 418, "", {}}, StatusRow{"InternalError", 500, "{\"code\":1}", {}},
        StatusRow{"NotImplemented", 501, "", {}}, StatusRow{"Unavailable", 503, "later", {}},
        StatusRow{"InsufficientStorage", 507, "full", {}}),
    zntest::RowName());

// --- methods, bodies and headers on the wire -------------------------------------------

struct MethodRow
{
    const char* name;
    ZnNetworkRequest::Method method;
    // Tells a body that is empty from no body at all. Both go out with Content-Length 0 for a
    // POST, but only the provided one gets the default Content-Type, as the rows
    // PostEmptyProvidedBody and PostWithoutProvider show.
    bool provided;
    QByteArray body;
    QMap<QString, QVariant> headers;
    QByteArray wireMethod;
    QByteArray wireContentLength;  // empty: none expected
    QByteArray wireContentType;    // empty: none expected
};

ZNTEST_PRINT_ROW_AS_ITS_NAME(MethodRow)

using NetClientMethod = zntest::TableTest<NetClient, MethodRow>;

TEST_P(NetClientMethod, MethodBodyAndLengthGoOutAsRequested)
{
    const MethodRow& row = GetParam();
    server.on(row.wireMethod, "/m", answer(plain(200, "seen")));
    ZnNetworkRequest request = makeRequest(server.url("/m"), row.method, row.headers);
    if (row.provided)
        request.setBody(row.body);

    const ZnNetworkReply reply = fetch(request);

    EXPECT_EQ(reply.getError(), 0);
    EXPECT_EQ(reply.getHTTPStatusCode(), 200);
    ASSERT_EQ(server.requestCount(), 1);
    const RecordedRequest seen = server.requests().at(0);
    EXPECT_EQ(seen.method, row.wireMethod);
    EXPECT_EQ(seen.body, row.body);
    EXPECT_EQ(seen.header("Content-Length"), row.wireContentLength);
    EXPECT_EQ(seen.hasHeader("Content-Type"), !row.wireContentType.isEmpty());
    EXPECT_EQ(seen.header("Content-Type"), row.wireContentType);
    // A client waiting for "100 Continue" spends a round trip before every block.
    EXPECT_FALSE(seen.hasHeader("Expect"));
}

// The length 6 has to be given, since the text begins with a NUL and would otherwise count as
// empty. Repeated 50000 times it makes 300000 bytes, with zero bytes, bytes that are not valid
// UTF-8 and line ends throughout.
const QByteArray binaryBody = QByteArray("\x00\x01\xfe\xff\r\n", 6).repeated(50000);
// The size of an upload block: well past the size from which HTTP clients like to ask for
// "100 Continue" first.
const QByteArray fourMebibyteBlock = QByteArray("block-of-upload\n").repeated(256 * 1024);

INSTANTIATE_TEST_SUITE_P(
    Methods, NetClientMethod,
    ::testing::Values(
        MethodRow{"Get", ZnNetworkRequest::Get, false, "", {}, "GET", "", ""},
        MethodRow{"Delete", ZnNetworkRequest::Delete, false, "", {}, "DELETE", "", ""},
        MethodRow{"PutWithoutProvider", ZnNetworkRequest::Put, false, "", {}, "PUT", "0", ""},
        MethodRow{"PostWithoutProvider", ZnNetworkRequest::Post, false, "", {}, "POST", "0", ""},
        MethodRow{"PostBodyWithoutContentType", ZnNetworkRequest::Post, true, "{\"a\":1}", {},
                  "POST", "7", "application/octet-stream"},
        MethodRow{"PutBodyWithContentType", ZnNetworkRequest::Put, true, "[1,2]",
                  {{QStringLiteral("Content-Type"), QStringLiteral("application/json")}}, "PUT",
                  "5", "application/json"},
        MethodRow{"PostBinaryBlockWithItsLength", ZnNetworkRequest::Post, true, binaryBody,
                  {{QStringLiteral("Content-Type"), QStringLiteral("text")},
                   {QStringLiteral("Content-Length"), binaryBody.size()}},
                  "POST", QByteArray::number(binaryBody.size()), "text"},
        MethodRow{"PostEmptyProvidedBody", ZnNetworkRequest::Post, true, "", {}, "POST", "0",
                  "application/octet-stream"},
        MethodRow{"PostFourMebibyteBlock", ZnNetworkRequest::Post, true, fourMebibyteBlock,
                  {{QStringLiteral("Content-Type"), QStringLiteral("application/octet-stream")}},
                  "POST", QByteArray::number(fourMebibyteBlock.size()),
                  "application/octet-stream"}),
    zntest::RowName());

struct HeaderRow
{
    const char* name;
    QString headerName;
    QVariant value;
    QByteArray wireValue;
};

ZNTEST_PRINT_ROW_AS_ITS_NAME(HeaderRow)

using NetClientHeader = zntest::TableTest<NetClient, HeaderRow>;

// The name is compared with its case and must occur exactly once. That also covers headers the
// client would set by itself: a given Accept-Encoding has to replace the client's own and not
// stand beside it.
TEST_P(NetClientHeader, HeaderGoesOutAsItsText)
{
    const HeaderRow& row = GetParam();
    server.on("GET", "/h", answer(plain(200)));

    fetch(makeRequest(server.url("/h"), ZnNetworkRequest::Get, {{row.headerName, row.value}}));

    ASSERT_EQ(server.requestCount(), 1);
    const RawHeaders headers = server.requests().at(0).headers;
    // Both name and text values are expected as UTF-8 on the wire. In the row NonAsciiString one
    // character becomes the two bytes c3 bc and another the three bytes e6 96 87.
    const QByteArray wireName = row.headerName.toUtf8();
    const auto sameName = [&wireName](const QPair<QByteArray, QByteArray>& header) {
        return header.first == wireName;
    };
    const auto found = std::find_if(headers.cbegin(), headers.cend(), sameName);
    ASSERT_NE(found, headers.cend()) << "no header named exactly " << wireName.constData();
    EXPECT_EQ(found->second, row.wireValue);
    EXPECT_EQ(std::count_if(headers.cbegin(), headers.cend(), sameName), 1);
}

INSTANTIATE_TEST_SUITE_P(
    Headers, NetClientHeader,
    ::testing::Values(
        HeaderRow{"UriEntry", QStringLiteral("uri"), QStringLiteral("/api/v5/upload"),
                  "/api/v5/upload"},
        HeaderRow{"StringValue", QStringLiteral("Client-Lang"), QStringLiteral("zh-CN"),
                  "zh-CN"},
        HeaderRow{"NonAsciiString", QStringLiteral("X-Name"), QStringLiteral("f\u00fcr \u6587"),
                  "f\xc3\xbcr \xe6\x96\x87"},
        HeaderRow{"ByteArrayValue", QStringLiteral("Date"),
                  QByteArray("Tue, 05 Mar 2024 10:00:00 GMT"), "Tue, 05 Mar 2024 10:00:00 GMT"},
        HeaderRow{"IntValue", QStringLiteral("Upload-Part"), 3, "3"},
        HeaderRow{"NegativeInt", QStringLiteral("X-Offset"), -12, "-12"},
        HeaderRow{"LongLongValue", QStringLiteral("X-Size"), qlonglong(5000000000LL),
                  "5000000000"},
        HeaderRow{"CookieAsGiven", QStringLiteral("Cookie"), QStringLiteral("sid=abc; lang=zh"),
                  "sid=abc; lang=zh"},
        HeaderRow{"AcceptEncodingGiven", QStringLiteral("Accept-Encoding"),
                  QStringLiteral("br"), "br"}),
    zntest::RowName());

TEST_F(NetClient, BodiesArriveByteForByteAndAreNotDecoded)
{
    // "hello, identity" compressed: decoding it would change the bytes handed back.
    const QByteArray gzipped = QByteArray::fromHex(
        "1f8b0800000000000203cb48cdc9c9d751c84c49cd2bc92ca904001c45f00f000000");
    ScriptedResponse scripted = plain(200, gzipped);
    scripted.headers = {{"Content-Encoding", "gzip"}};
    server.on("GET", "/gz", answer(scripted));

    const ZnNetworkReply reply = fetch(makeRequest(server.url("/gz")));

    EXPECT_EQ(reply.getError(), 0);
    EXPECT_EQ(reply.getData(), gzipped);
    ASSERT_EQ(server.requestCount(), 1);
    // The client asks for an uncoded body, yet this server sends a coded one. The bytes are handed
    // back as they came, so a caller has to look at Content-Encoding itself.
    EXPECT_EQ(server.requests().at(0).header("Accept-Encoding"), QByteArray("identity"));
}

// --- bodies written into a file as they arrive --------------------------------------------

struct SinkRow
{
    const char* name;
    int status;
    qint64 bodyLength;
    qint64 offset;
    qint64 replyLimit;  // 0: the client's own
    // Where the row's status sends the body. It counts only when error is 0: a transfer that fails
    // is checked for zero sunk bytes and an empty reply, whatever stands here.
    bool intoTheFile;
    int error;
};

ZNTEST_PRINT_ROW_AS_ITS_NAME(SinkRow)

class NetClientSink : public NetClient, public ::testing::WithParamInterface<SinkRow>
{
};

// A success's body lands at the sink's offset, the bytes around it stay, and the reply
// carries the count; any other answer is the reply's own and leaves the file alone.
TEST_P(NetClientSink, SuccessBodiesGoIntoTheFileAtTheOffset)
{
    const SinkRow& row = GetParam();
    QByteArray body(int(row.bodyLength), Qt::Uninitialized);
    // The letters repeat every 26 bytes and move on by one every 4096: byte 1 is 'f' (31 % 26 = 5)
    // and byte 4096 is 't' (126977 % 26 = 19), where it would be 's' without the shift. Blocks
    // written in the wrong order or at the wrong place can thus be told apart.
    for (int i = 0; i < body.size(); ++i)
        body[i] = char('a' + (i * 31 + i / 4096) % 26);
    server.on("GET", "/range", answer(plain(row.status, body)));
    QTemporaryFile file;
    ASSERT_TRUE(file.open());
    // The file is filled with dots from its start to 3000 bytes past the place of the body, so a
    // write too early, too late or too long changes a dot. A truncated file shows as well, because
    // the whole content is compared.
    const QByteArray before(int(row.offset + row.bodyLength + 3000), '.');
    ASSERT_EQ(file.write(before), before.size());
    // The dots have to be in the file before the transfer. Left in this handle's buffer, they
    // could be written later, over the bytes the sink put there.
    ASSERT_TRUE(file.flush());
    ZnNetworkRequest request = makeRequest(server.url("/range"));
    request.setBodySink(ZnBodySink::onFile(file, row.offset));
    ASSERT_NE(request.bodySink(), nullptr);
    if (row.replyLimit > 0)
        request.setReplyLimit(row.replyLimit);

    const ZnNetworkReply reply = fetch(request);

    EXPECT_EQ(reply.getError(), row.error) << reply.getErrorString().toStdString();
    EXPECT_FALSE(reply.sinkFailed());
    QFile written(file.fileName());
    ASSERT_TRUE(written.open(QIODevice::ReadOnly));
    const QByteArray after = written.readAll();
    // A transfer over its limit may already have written some bytes before it was stopped, so the
    // file's content is left unchecked in this case. What counts for the caller is that the reply
    // reports none of them as delivered.
    if (row.error != 0) {
        EXPECT_EQ(reply.getSunkBytes(), 0);
        EXPECT_TRUE(reply.getData().isEmpty());
    } else if (row.intoTheFile) {
        EXPECT_EQ(reply.getSunkBytes(), row.bodyLength);
        EXPECT_TRUE(reply.getData().isEmpty());
        EXPECT_TRUE(after == before.left(int(row.offset)) + body + before.mid(int(row.offset + row.bodyLength)));
    } else {
        EXPECT_EQ(reply.getSunkBytes(), 0);
        EXPECT_TRUE(reply.getData() == body);
        EXPECT_TRUE(after == before);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Sinks, NetClientSink,
    ::testing::Values(
        SinkRow{"WholeAtTheStart", 200, 300000, 0, 0, true, 0},
        SinkRow{"PartialPastTheStart", 206, 5 * 1024 * 1024 + 7, 123457, 0, true, 0},
        SinkRow{"EmptyBody", 200, 0, 10, 0, true, 0},
        SinkRow{"ErrorPageStaysInTheReply", 404, 120, 50, 0, false, 0},
        SinkRow{"ServerErrorStaysInTheReply", 503, 2000, 0, 0, false, 0},
        SinkRow{"PastTheLimitEndsTheTransfer", 200, 100000, 0, 60000, true,
                QNetworkReply::ProtocolFailure}),
    zntest::RowName());

// A file that takes no more bytes ends the transfer as such, at once, and for good.
TEST_F(NetClient, ASinkThatTakesNoMoreBytesFailsTheRequestOnce)
{
    // /dev/full is a Linux device that opens normally and fails each write with "no space left",
    // which gives a full disk without filling one.
    if (!QFile::exists(QStringLiteral("/dev/full")))
        GTEST_SKIP() << "no /dev/full on this system";
    // Three retries are allowed and a GET may be repeated, so the single request counted at the
    // end shows that a failed sink is final. With the fixture's manager, which has no retries, the
    // count would prove nothing.
    const ScopedEnvironment retries{"ZNTRANSFER_RETRIES", "3"};
    ZnNetworkManager retrying;
    ReplyCollector replies(retrying);
    server.on("GET", "/range", answer(plain(200, QByteArray(100000, 'r'))));
    QFile full(QStringLiteral("/dev/full"));
    ASSERT_TRUE(full.open(QIODevice::WriteOnly));
    ZnNetworkRequest request = makeRequest(server.url("/range"));
    request.setBodySink(ZnBodySink::onFile(full, 0));

    const ZnNetworkSerial serial = retrying.request(request);

    ASSERT_TRUE(replies.waitFor(1));
    const ZnNetworkReply reply = replies.repliesFor(serial).value(0);
    EXPECT_NE(reply.getError(), 0);
    // The error number alone does not say which side failed. sinkFailed() tells the caller that
    // its own file was the cause and not the network.
    EXPECT_TRUE(reply.sinkFailed());
    EXPECT_EQ(reply.getSunkBytes(), 0);
    EXPECT_EQ(server.requestCount(), 1) << "no attempt again";
}

// --- bodies read from a file as they go out ------------------------------------------------

struct SourceRow
{
    const char* name;
    ZnNetworkRequest::Method method;
    int fileSize;
    qint64 offset;
    qint64 length;
    bool announceLength;  // the caller gives its own Content-Length, as the engine does
    int error;            // a file shorter than the stretch ends the request at once
};

ZNTEST_PRINT_ROW_AS_ITS_NAME(SourceRow)

class NetClientSource : public NetClient, public ::testing::WithParamInterface<SourceRow>
{
};

// The caller's handle is closed before the request goes out: the source reads through its
// own.
TEST_P(NetClientSource, TheStretchOfTheFileArrivesExact)
{
    const SourceRow& row = GetParam();
    server.on(row.method == ZnNetworkRequest::Put ? "PUT" : "POST", "/block", answer(plain(200, "taken")));
    const QByteArray content = zntest::patterned(row.fileSize);
    QTemporaryFile file;
    ASSERT_TRUE(file.open());
    ASSERT_EQ(file.write(content), content.size());
    // The source reads through a handle of its own, so bytes still in this handle's buffer would
    // be missing from what it sees and the stretch would look too short.
    ASSERT_TRUE(file.flush());
    QMap<QString, QVariant> headers;
    if (row.announceLength)
        headers.insert(QStringLiteral("Content-Length"), row.length);
    ZnNetworkRequest request = makeRequest(server.url("/block"), row.method, headers);
    request.setBodySource(ZnBodySource::ofFile(file, row.offset, row.length));
    ASSERT_NE(request.bodySource(), nullptr);
    file.close();

    const ZnNetworkReply reply = fetch(request);

    EXPECT_EQ(reply.getError(), row.error) << reply.getErrorString().toStdString();
    // FileShorterThanTheStretch lacks a single byte: the file has 1000000 and the stretch asks for
    // 1000001. By then the head with the announced length may be out, so the request cannot be
    // completed with less and has to fail.
    if (row.error != 0) {
        EXPECT_EQ(reply.getErrorString(), QStringLiteral("the request's body could not be read from its file"));
        // The service may see the head, never a body of the length it announces.
        for (const RecordedRequest& seen : server.requests())
            EXPECT_LT(seen.body.size(), row.length);
        return;
    }
    EXPECT_EQ(reply.getData(), QByteArray("taken"));
    ASSERT_EQ(server.requestCount(), 1);
    const RecordedRequest seen = server.requests().at(0);
    EXPECT_TRUE(seen.body == content.mid(int(row.offset), int(row.length)));
    // Expected in both kinds of row: when the caller gives no length, the client takes it from the
    // stretch, and when the caller gives one, it has to be the stretch's.
    EXPECT_EQ(seen.header("Content-Length"), QByteArray::number(row.length));
    EXPECT_EQ(seen.header("Content-Type"), QByteArray("application/octet-stream"));
    EXPECT_FALSE(seen.hasHeader("Expect"));
}

constexpr int fourMebibytes = 4 * 1024 * 1024;

// EmptyStretch begins exactly at the end of its file (offset 1000 of 1000 bytes) and is valid,
// because nothing has to be read. StretchPastTheEndOfTheFile begins beyond the end and wants 10
// bytes, so it fails.
INSTANTIATE_TEST_SUITE_P(
    Sources, NetClientSource,
    ::testing::Values(
        SourceRow{"WholeFile", ZnNetworkRequest::Post, fourMebibytes + 7, 0, fourMebibytes + 7, false, 0},
        SourceRow{"BlockInTheMiddle", ZnNetworkRequest::Post, 3 * fourMebibytes, 123457, fourMebibytes, true, 0},
        SourceRow{"LastBytesOfTheFile", ZnNetworkRequest::Post, 300000, 299000, 1000, true, 0},
        SourceRow{"EmptyStretch", ZnNetworkRequest::Post, 1000, 1000, 0, true, 0},
        SourceRow{"PutFromTheFile", ZnNetworkRequest::Put, 600000, 1, 599999, false, 0},
        SourceRow{"FileShorterThanTheStretch", ZnNetworkRequest::Post, 1000000, 0, 1000001, true,
                  QNetworkReply::UnknownContentError},
        SourceRow{"StretchPastTheEndOfTheFile", ZnNetworkRequest::Post, 1000, 2000, 10, false,
                  QNetworkReply::UnknownContentError}),
    zntest::RowName());

// A stretch that takes libcurl's send buffer several fillings, so that a repeat reads again
// what an earlier filling already sent.
constexpr int longerThanTheSendBuffer = 5 * 1024 * 1024 + 3;

// Each attempt reads the stretch again from the file, not from what an earlier one sent.
TEST_F(NetClient, EveryAttemptSendsTheSameStretch)
{
    // A manager of its own, as the fixture's was created with retries turned off and this test
    // needs two of them.
    const ScopedEnvironment retries{"ZNTRANSFER_RETRIES", "3"};
    ZnNetworkManager retrying;
    ReplyCollector replies(retrying);
    ScriptedResponse drop;
    drop.dropConnection = true;
    // The first two attempts are cut off and the third is answered. The request is a POST, which
    // is not sent again after a broken connection unless it is marked, hence setRepeatable(true)
    // below.
    server.onSequence("POST", "/block", {drop, drop, plain(200, "taken")});
    const QByteArray content = zntest::patterned(6 * 1024 * 1024);
    std::shared_ptr<const ZnBodySource> source;
    {
        QTemporaryFile file;
        ASSERT_TRUE(file.open());
        ASSERT_EQ(file.write(content), content.size());
        ASSERT_TRUE(file.flush());
        // The temporary file object is destroyed at the end of this block, and its name with it.
        // The attempts can only read through the handle the source holds, so a source that opened
        // the path again for each attempt would fail here.
        source = ZnBodySource::ofFile(file, 1000, longerThanTheSendBuffer);
    }
    ZnNetworkRequest request = makeRequest(server.url("/block"), ZnNetworkRequest::Post);
    request.setBodySource(std::move(source));
    request.setRepeatable(true);

    const ZnNetworkSerial serial = retrying.request(request);

    // Leaves room for three uploads of more than 5 MiB and for the pauses between the attempts.
    ASSERT_TRUE(replies.waitFor(1, 4 * waitMs));
    const ZnNetworkReply reply = replies.repliesFor(serial).value(0);
    EXPECT_EQ(reply.getError(), 0) << reply.getErrorString().toStdString();
    EXPECT_EQ(reply.getData(), QByteArray("taken"));
    ASSERT_EQ(server.requestCount(), 3);
    // Compares the bytes of each attempt, also of those that were dropped. A source that went on
    // from where the last attempt stopped would send less or other bytes the second time.
    for (const RecordedRequest& attempt : server.requests())
        EXPECT_TRUE(attempt.body == content.mid(1000, longerThanTheSendBuffer));
}

TEST(NetClientSourceOf, AFileNotOpenOrAStretchBeforeItsStartGivesNoSource)
{
    QTemporaryFile file;
    ASSERT_TRUE(file.open());
    const QString name = file.fileName();
    // ofFile() checks only what it can know without reading: a negative offset, a negative length
    // or a closed file gives a null pointer, while a stretch of no bytes is a valid source.
    // Whether the file is long enough shows only when the request is sent, as the rows of
    // NetClientSource do.
    EXPECT_EQ(ZnBodySource::ofFile(file, -1, 10), nullptr);
    EXPECT_EQ(ZnBodySource::ofFile(file, 0, -1), nullptr);
    EXPECT_NE(ZnBodySource::ofFile(file, 0, 0), nullptr);
    file.close();
    EXPECT_EQ(ZnBodySource::ofFile(file, 0, 10), nullptr);
}

TEST_F(NetClient, CookiesOfAReplyAreNotAddedToLaterRequests)
{
    ScriptedResponse scripted = plain(200);
    scripted.headers = {{"Set-Cookie", "session=fromserver; Path=/"}};
    server.on("GET", "/c", answer(scripted));

    fetch(makeRequest(server.url("/c")));
    // The path and host are the same as before, so a client with a cookie store would send the
    // session cookie back here.
    fetch(makeRequest(server.url("/c")));

    ASSERT_EQ(server.requestCount(), 2);
    EXPECT_FALSE(server.requests().at(1).hasHeader("Cookie"));
}

// --- refused requests ---------------------------------------------------------------------

struct RefusalRow
{
    const char* name;
    ZnNetworkRequest::Method method;
    // A null array means that no body is set at all, as in the GET rows. It is tested with
    // isNull() and not isEmpty(), so a row could still ask for a body of no bytes.
    QByteArray body;
    QMap<QString, QVariant> headers;
};

ZNTEST_PRINT_ROW_AS_ITS_NAME(RefusalRow)

using NetClientRefusal = zntest::TableTest<NetClient, RefusalRow>;

TEST_P(NetClientRefusal, RequestIsRefusedAndNothingIsSent)
{
    const RefusalRow& row = GetParam();
    server.on("POST", "/refused", answer(plain(200)));
    server.on("GET", "/refused", answer(plain(200)));
    server.on("GET", "/after", answer(plain(200, "after")));
    ZnNetworkRequest request = makeRequest(server.url("/refused"), row.method, row.headers);
    if (!row.body.isNull())
        request.setBody(row.body);

    const ZnNetworkReply refused = fetch(request);
    // A request sent afterwards on the same manager shows whether the refused one got out.
    const ZnNetworkReply after = fetch(makeRequest(server.url("/after")));

    // Whatever the reason for the refusal, the number is the same and the status is 0, since no
    // service was asked.
    EXPECT_EQ(refused.getError(), QNetworkReply::ProtocolInvalidOperationError);
    EXPECT_EQ(refused.getHTTPStatusCode(), 0);
    EXPECT_EQ(after.getData(), QByteArray("after"));
    ASSERT_EQ(server.requestCount(), 1);
    // The one request the server saw is the later one. Had the refused request merely been slow to
    // leave, it would have been counted too, because both came from the same manager.
    EXPECT_EQ(server.requests().at(0).path, QByteArray("/after"));
    EXPECT_FALSE(server.requests().at(0).hasHeader("X-Evil"));
}

// Line breaks in a name or value would end the header and start another, such as X-Evil. The texts
// with a NUL need their length given, 3 and 7, or they would end at it and be valid. A
// Content-Length that differs from the 4 bytes of the body, 3 or 40, would leave the peer and the
// client at odds about where the request ends.
INSTANTIATE_TEST_SUITE_P(
    Refusals, NetClientRefusal,
    ::testing::Values(
        RefusalRow{"CrlfInValue", ZnNetworkRequest::Get, {},
                   {{QStringLiteral("X-Note"), QByteArray("v\r\nX-Evil: 1")}}},
        RefusalRow{"CrInValue", ZnNetworkRequest::Get, {},
                   {{QStringLiteral("X-Note"), QStringLiteral("a\rb")}}},
        RefusalRow{"LfInValue", ZnNetworkRequest::Get, {},
                   {{QStringLiteral("X-Note"), QStringLiteral("a\nX-Evil: 1")}}},
        RefusalRow{"NulInValue", ZnNetworkRequest::Get, {},
                   {{QStringLiteral("X-Note"), QByteArray("a\0b", 3)}}},
        RefusalRow{"CrlfInName", ZnNetworkRequest::Get, {},
                   {{QStringLiteral("X-Evil: 1\r\nX-Note"), QStringLiteral("v")}}},
        RefusalRow{"LfInName", ZnNetworkRequest::Get, {},
                   {{QStringLiteral("X-\nNote"), QStringLiteral("v")}}},
        RefusalRow{"NulInName", ZnNetworkRequest::Get, {},
                   {{QString::fromLatin1("X-\0Note", 7), QStringLiteral("v")}}},
        RefusalRow{"ColonInName", ZnNetworkRequest::Get, {},
                   {{QStringLiteral("X-Evil:1"), QStringLiteral("v")}}},
        RefusalRow{"SpaceInName", ZnNetworkRequest::Get, {},
                   {{QStringLiteral("X Note"), QStringLiteral("v")}}},
        RefusalRow{"EmptyName", ZnNetworkRequest::Get, {}, {{QString(), QStringLiteral("v")}}},
        RefusalRow{"ContentLengthBelowBody", ZnNetworkRequest::Post, "four",
                   {{QStringLiteral("Content-Length"), 3}}},
        RefusalRow{"ContentLengthAboveBody", ZnNetworkRequest::Post, "four",
                   {{QStringLiteral("Content-Length"), QByteArray("40")}}},
        RefusalRow{"ContentLengthOnGet", ZnNetworkRequest::Get, {},
                   {{QStringLiteral("content-length"), 10}}},
        RefusalRow{"ContentLengthNotANumber", ZnNetworkRequest::Post, "four",
                   {{QStringLiteral("Content-Length"), QStringLiteral("4x")}}}),
    zntest::RowName());

// Only HTTP and HTTPS go out: a URL of another scheme never makes the client read a local
// file or speak another protocol to a port.
struct SchemeRow
{
    const char* name;
    QByteArray scheme;
};

ZNTEST_PRINT_ROW_AS_ITS_NAME(SchemeRow)

using NetClientScheme = zntest::TableTest<NetClient, SchemeRow>;

TEST_P(NetClientScheme, OtherSchemesAreRefused)
{
    const SchemeRow& row = GetParam();
    QTemporaryFile localFile;
    ASSERT_TRUE(localFile.open());
    localFile.write("local secret");
    localFile.flush();
    server.on("GET", "/s", answer(plain(200, "served")));
    // The file row points at a file that exists and can be read, so a client that took the scheme
    // would return its text. The other rows keep the server's host and port, where a wrongly
    // opened connection could be answered.
    QUrl url = row.scheme == "file" ? QUrl::fromLocalFile(localFile.fileName()) : server.url("/s");
    url.setScheme(QString::fromLatin1(row.scheme));

    const ZnNetworkReply reply = fetch(makeRequest(url));

    EXPECT_EQ(reply.getError(), QNetworkReply::ProtocolUnknownError);
    EXPECT_TRUE(reply.getData().isEmpty());
    EXPECT_EQ(server.requestCount(), 0);
}

INSTANTIATE_TEST_SUITE_P(Schemes, NetClientScheme,
                         ::testing::Values(SchemeRow{"File", "file"}, SchemeRow{"Ftp", "ftp"},
                                           SchemeRow{"Telnet", "telnet"},
                                           SchemeRow{"Gopher", "gopher"}),
                         zntest::RowName());

TEST_F(NetClient, UnknownMethodIsRefused)
{
    // No method has this number as far as the client is concerned; a host built against other
    // headers could still pass one. It is refused like a malformed header and not sent as some
    // default method.
    const auto unknown = static_cast<ZnNetworkRequest::Method>(7);
    const ZnNetworkReply reply = fetch(makeRequest(server.url("/x"), unknown));
    EXPECT_EQ(reply.getError(), QNetworkReply::ProtocolInvalidOperationError);
    EXPECT_EQ(server.requestCount(), 0);
}

// --- failed transfers --------------------------------------------------------------------

enum class Failure { Refused, HungUp, DroppedAfterErrorStatus, DroppedAfterOkStatus, Stalled };

struct FailureRow
{
    const char* name;
    Failure failure;
    int expectedError;
};

ZNTEST_PRINT_ROW_AS_ITS_NAME(FailureRow)

using NetClientFailure = zntest::TableTest<NetClient, FailureRow>;

TEST_P(NetClientFailure, TransportFailureCarriesItsError)
{
    const FailureRow& row = GetParam();
    HangUpListener hangUp;
    QUrl url = server.url("/f");
    ScriptedResponse scripted = plain(200, "never");
    // Bound and never listening: the port refuses connections and no other test takes it.
    QTcpSocket closedPort;
    switch (row.failure) {
    case Failure::Refused:
        // Bound without listen(): a connection attempt is refused at once, and as the socket stays
        // open to the end of the test, the system gives the port to nobody else.
        ASSERT_TRUE(closedPort.bind(QHostAddress(QHostAddress::LocalHost)));
        url.setPort(closedPort.localPort());
        break;
    case Failure::HungUp:
        url.setPort(hangUp.port());
        break;
    case Failure::DroppedAfterErrorStatus:
        // A status of 500 is a normal answer when the reply is complete. Here the connection
        // breaks off in the middle, and then the transport's error takes precedence over the
        // status.
        scripted.status = 500;
        scripted.dropConnection = true;
        break;
    case Failure::DroppedAfterOkStatus:
        scripted.body = "a body that never comes";
        scripted.dropConnection = true;
        break;
    case Failure::Stalled:
        // The peer accepts the connection and says nothing for 8 s, against a timeout of 300 ms.
        scripted.delayMs = pendingDelayMs;
        manager.setTransferTimeout(300);
        break;
    }
    // Registered only after the switch, because the handler copies the reply as it is at this
    // moment.
    server.on("GET", "/f", answer(scripted));

    const ZnNetworkReply reply = fetch(makeRequest(url));

    EXPECT_EQ(reply.getError(), row.expectedError);
    EXPECT_NE(reply.getError(), 0);
    // What came in before a failure is not handed on, so a caller cannot take half a body for a
    // whole one.
    EXPECT_TRUE(reply.getData().isEmpty());
}

INSTANTIATE_TEST_SUITE_P(
    Failures, NetClientFailure,
    ::testing::Values(
        FailureRow{"ConnectionRefused", Failure::Refused, QNetworkReply::ConnectionRefusedError},
        FailureRow{"HungUpBeforeAnswer", Failure::HungUp, QNetworkReply::RemoteHostClosedError},
        FailureRow{"DroppedAfterErrorStatus", Failure::DroppedAfterErrorStatus,
                   QNetworkReply::RemoteHostClosedError},
        FailureRow{"DroppedAfterOkStatus", Failure::DroppedAfterOkStatus,
                   QNetworkReply::RemoteHostClosedError},
        FailureRow{"PeerStalls", Failure::Stalled, QNetworkReply::TimeoutError}),
    zntest::RowName());

TEST_F(NetClient, TimeoutComesFromTheEnvironment)
{
    // Set before the manager below is created, which is when the variable is read. The fixture's
    // manager exists already and keeps its own timeout.
    const ScopedEnvironment timeout("ZNTRANSFER_TIMEOUT_MS", "300");
    ZnNetworkManager configured;
    ReplyCollector configuredCollector(configured);
    server.on("GET", "/slow", answer(plain(200, "late", pendingDelayMs)));

    configured.request(makeRequest(server.url("/slow")));

    EXPECT_EQ(configured.transferTimeout(), 300);
    ASSERT_TRUE(configuredCollector.waitFor(1));
    EXPECT_EQ(configuredCollector.replies().at(0).getError(), QNetworkReply::TimeoutError);
}

struct TimeoutSettingRow
{
    const char* name;
    QByteArray environment;  // null: unset
    int expected;
};

ZNTEST_PRINT_ROW_AS_ITS_NAME(TimeoutSettingRow)

using NetClientTimeoutSetting = ::testing::TestWithParam<TimeoutSettingRow>;

TEST_P(NetClientTimeoutSetting, TransferTimeoutIsReadWhenTheManagerIsCreated)
{
    const TimeoutSettingRow& row = GetParam();
    const ScopedEnvironment timeout("ZNTRANSFER_TIMEOUT_MS", row.environment);
    ZnNetworkManager manager;
    EXPECT_EQ(manager.transferTimeout(), row.expected);
}

// Only a positive whole number is accepted. Text, zero and negative values fall back to the 60000
// ms that hold when the variable is unset, so a wrong setting cannot turn the timeout off.
INSTANTIATE_TEST_SUITE_P(
    TimeoutSettings, NetClientTimeoutSetting,
    ::testing::Values(TimeoutSettingRow{"Unset", QByteArray(), 60000},
                      TimeoutSettingRow{"Given", "1500", 1500},
                      TimeoutSettingRow{"NotANumber", "soon", 60000},
                      TimeoutSettingRow{"Zero", "0", 60000},
                      TimeoutSettingRow{"Negative", "-5", 60000}),
    zntest::RowName());

TEST_F(NetClient, AnswerTricklingInLongerThanTheTimeoutIsNotCutOff)
{
    // Each gap is well inside the timeout, the whole answer well beyond it, and the rate
    // four times the floor of 1 KiB a second.
    constexpr int timeout = 1000;
    constexpr int chunks = 8;
    // 16 characters repeated 64 times are 1024 bytes. One chunk every 250 ms is 4096 bytes a
    // second, and the eight chunks take about 2 s against a timeout of 1 s. The timeout therefore
    // has to measure silence and low speed and not the length of the transfer.
    const QByteArray chunk = QByteArray("0123456789abcdef").repeated(64);
    TricklingPeer peer(chunk, chunks, timeout / 4);
    manager.setTransferTimeout(timeout);
    QUrl url = server.url("/trickle");
    url.setPort(peer.port());

    const ZnNetworkReply reply = fetch(makeRequest(url));

    EXPECT_EQ(reply.getError(), 0);
    EXPECT_EQ(reply.getHTTPStatusCode(), 200);
    EXPECT_EQ(reply.getData(), chunk.repeated(chunks));
}

// --- abort ----------------------------------------------------------------------------

enum class AbortMoment { RightAfterRequest, WhileServerWaits, Twice, AfterFinished };

struct AbortRow
{
    const char* name;
    AbortMoment moment;
};

ZNTEST_PRINT_ROW_AS_ITS_NAME(AbortRow)

using NetClientAbort = zntest::TableTest<NetClient, AbortRow>;

TEST_P(NetClientAbort, AbortedRequestEndsExactlyOnce)
{
    const AbortRow& row = GetParam();
    // Only AfterFinished needs a prompt answer. In the other rows the server's answer is 8 s away,
    // so the abort comes first.
    const int delay = row.moment == AbortMoment::AfterFinished ? 0 : pendingDelayMs;
    server.on("GET", "/slow", answer(plain(200, "late", delay)));
    server.on("GET", "/next", answer(plain(200, "next")));

    const ZnNetworkSerial serial = manager.request(makeRequest(server.url("/slow")));
    switch (row.moment) {
    case AbortMoment::RightAfterRequest:
        // The transfer may not even have begun on the network thread. abort() still returns true,
        // because the manager knows the serial from the moment request() returned.
        EXPECT_TRUE(manager.abort(serial));
        break;
    case AbortMoment::WhileServerWaits:
        ASSERT_TRUE(server.waitForRequests(1));
        EXPECT_TRUE(manager.abort(serial));
        break;
    case AbortMoment::Twice:
        ASSERT_TRUE(server.waitForRequests(1));
        EXPECT_TRUE(manager.abort(serial));
        // The result is not checked: by now the first abort may or may not have ended the request,
        // so both answers are possible. What counts is that there is still only one reply.
        manager.abort(serial);
        break;
    case AbortMoment::AfterFinished:
        ASSERT_TRUE(collector.waitFor(1));
        // A request that has ended can no longer be aborted; false tells the caller that the reply
        // it has is the final one.
        EXPECT_FALSE(manager.abort(serial));
        break;
    }
    ASSERT_TRUE(collector.waitFor(1));
    // The follow-up's reply comes after anything still queued for the aborted request.
    const ZnNetworkReply next = fetch(makeRequest(server.url("/next")));

    EXPECT_EQ(next.getData(), QByteArray("next"));
    const QList<ZnNetworkReply> ends = collector.repliesFor(serial);
    ASSERT_EQ(ends.size(), 1);
    // An abort that came too late must not change the outcome, so AfterFinished keeps error 0 from
    // the normal answer.
    const int expectedError =
        row.moment == AbortMoment::AfterFinished ? 0 : QNetworkReply::OperationCanceledError;
    EXPECT_EQ(ends.at(0).getError(), expectedError);
    EXPECT_FALSE(manager.abort(serial));
}

INSTANTIATE_TEST_SUITE_P(
    Aborts, NetClientAbort,
    ::testing::Values(AbortRow{"RightAfterRequest", AbortMoment::RightAfterRequest},
                      AbortRow{"WhileServerWaits", AbortMoment::WhileServerWaits},
                      AbortRow{"Twice", AbortMoment::Twice},
                      AbortRow{"AfterFinished", AbortMoment::AfterFinished}),
    zntest::RowName());

TEST_F(NetClient, AbortOfAnUnknownSerialIsRefused)
{
    // A default serial and a number that was never handed out are both unknown. abort() answers
    // false and sends no reply for them.
    EXPECT_FALSE(manager.abort(ZnNetworkSerial()));
    EXPECT_FALSE(manager.abort(ZnNetworkSerial(987654321)));

    ZnNetworkManager other;
    server.on("GET", "/slow", answer(plain(200, "late", pendingDelayMs)));
    const ZnNetworkSerial serial = other.request(makeRequest(server.url("/slow")));
    // Serials are unique across managers, but a manager looks only among its own requests. The
    // second check shows that the foreign attempt left the request alive for its owner.
    EXPECT_FALSE(manager.abort(serial)) << "a manager aborted another manager's request";
    EXPECT_TRUE(other.abort(serial));
}

// --- deleting a manager ------------------------------------------------------------------

TEST(NetClientLifetime, DeletingAManagerWithRequestsInFlightSignalsNothing)
{
    TestServer server;
    server.on("GET", "/slow", answer(plain(200, "late", pendingDelayMs)));
    auto manager = std::make_unique<ZnNetworkManager>();
    ReplyCollector collector(*manager);
    // The lambda is connected without a receiver, so it runs on the network thread at the moment
    // of the signal. It catches a signal that the collector would miss because the queued call was
    // dropped with the manager.
    std::atomic<int> emissions{0};
    QObject::connect(manager.get(), &ZnNetworkManager::finished,
                     [&emissions](const ZnNetworkReply&) { ++emissions; });
    constexpr int inFlight = 5;
    for (int i = 0; i < inFlight; ++i)
        manager->request(makeRequest(server.url("/slow")));
    // Without this wait the manager might be deleted before its requests have left, which would
    // not test transfers in flight.
    ASSERT_TRUE(server.waitForRequests(inFlight));

    const QDeadlineTimer deadline(waitMs);
    manager.reset();
    EXPECT_FALSE(deadline.hasExpired()) << "deleting waited for the server";

    // A later manager's reply shows the network thread has moved past the deleted one.
    ZnNetworkManager later;
    ReplyCollector laterCollector(later);
    server.on("GET", "/ok", answer(plain(200)));
    later.request(makeRequest(server.url("/ok")));
    ASSERT_TRUE(laterCollector.waitFor(1));
    EXPECT_EQ(emissions.load(), 0);
    EXPECT_EQ(collector.count(), 0);
}

TEST(NetClientLifetime, DeletingWhileRepliesArriveIsRaceFree)
{
    TestServer server;
    server.on("GET", "/fast", answer(plain(200, "fast")));
    constexpr int rounds = 40;
    constexpr int requestsPerRound = 6;
    for (int round = 0; round < rounds; ++round) {
        auto manager = std::make_unique<ZnNetworkManager>();
        std::atomic<int> emissions{0};
        std::atomic<bool> deleted{false};
        std::atomic<int> lateEmissions{0};
        QObject::connect(manager.get(), &ZnNetworkManager::finished,
                         [&](const ZnNetworkReply&) {
                             // The lambda uses this round's locals by reference from the network
                             // thread. The manager's destructor must therefore not return while a
                             // signal is still being emitted, or the lambda would touch variables
                             // that are gone in the next round.
                             ++emissions;
                             if (deleted)
                                 ++lateEmissions;
                         });
        for (int i = 0; i < requestsPerRound; ++i)
            manager->request(makeRequest(server.url("/fast")));
        // Delete at a different point of the deliveries each round.
        const int seen = round % (requestsPerRound + 1);
        ASSERT_TRUE(zntest::waitFor([&] { return emissions >= seen; }));
        manager.reset();
        // Set only after reset() has returned, so a signal that comes later is counted as late.
        // Signals during the destruction itself are allowed.
        deleted = true;
        EXPECT_EQ(lateEmissions.load(), 0);
    }
}

TEST(NetClientLifetime, NetworkThreadEndsWithTheLastManager)
{
    TestServer server;
    server.on("GET", "/ok", answer(plain(200)));
    auto first = std::make_unique<ZnNetworkManager>();
    auto second = std::make_unique<ZnNetworkManager>();
    // A weak pointer, so that the test does not keep the thread alive itself. The shared pointer
    // that shared() returns is gone at the end of this statement.
    const std::weak_ptr<ZnNetworkThread> thread = ZnNetworkThread::shared();
    std::atomic<QThread*> emittingThread{nullptr};
    QObject::connect(second.get(), &ZnNetworkManager::finished,
                     [&](const ZnNetworkReply&) { emittingThread = QThread::currentThread(); });
    ReplyCollector collector(*second);

    first.reset();
    // One manager is left, and that is enough to keep the thread. The request that follows shows
    // that it also still works.
    ASSERT_FALSE(thread.expired());
    second->request(makeRequest(server.url("/ok")));
    ASSERT_TRUE(collector.waitFor(1));
    EXPECT_EQ(collector.replies().at(0).getHTTPStatusCode(), 200);
    EXPECT_EQ(emittingThread.load(), thread.lock().get());

    second.reset();
    // When the last manager's destructor has returned, nobody owns the thread any more.
    EXPECT_TRUE(thread.expired());
}

// --- threads -------------------------------------------------------------------------

TEST(NetClientThreads, RequestsFromAWorkerThreadAreAnsweredInIt)
{
    TestServer server;
    server.on("GET", "/w/.*", [](const RecordedRequest& request) {
        return plain(200, request.path);
    });
    server.on("GET", "/slow", answer(plain(200, "late", pendingDelayMs)));
    auto manager = std::make_unique<ZnNetworkManager>();
    QThread workerThread;
    RequestWorker worker(*manager);
    ReplyCollector collector(*manager);
    // Both objects are moved before the thread starts, by the thread that owns them at this point;
    // Qt does not let another thread pull them over. From then on requests leave from the worker's
    // thread and replies arrive in it.
    worker.moveToThread(&workerThread);
    collector.moveToThread(&workerThread);
    workerThread.start();

    constexpr int requestCount = 10;
    QSet<quint64> serials;
    for (int i = 0; i < requestCount; ++i)
        serials.insert(worker.request(makeRequest(server.url(QStringLiteral("/w/%1").arg(i))))
                           .value());
    const ZnNetworkSerial aborted = worker.request(makeRequest(server.url("/slow")));
    ASSERT_TRUE(server.waitForRequests(requestCount + 1));
    EXPECT_TRUE(worker.abort(aborted));
    std::atomic<int> delivered{0};
    ASSERT_TRUE(zntest::waitFor([&] {
        // The collector's list belongs to the worker's thread, so the count is read there while
        // this thread waits. Reading it directly would race with collect().
        QMetaObject::invokeMethod(
            &collector, [&] { delivered = collector.count(); }, Qt::BlockingQueuedConnection);
        return delivered == requestCount + 1;
    }));
    // Left unanswered on purpose: it is request number 12 at the server and still open when the
    // manager is deleted. Its reply must not show up, so the count stays at 11.
    worker.request(makeRequest(server.url("/slow")));
    ASSERT_TRUE(server.waitForRequests(requestCount + 2));
    workerThread.quit();
    ASSERT_TRUE(workerThread.wait(waitMs));

    // The worker thread is gone; the manager goes from the host thread, a request in flight.
    manager.reset();
    // The lists may be read directly from here on, as the thread that filled them has ended.
    EXPECT_EQ(collector.count(), requestCount + 1);
    EXPECT_EQ(serials.size(), requestCount);
    for (QThread* thread : collector.threads())
        EXPECT_EQ(thread, &workerThread);
    for (const ZnNetworkReply& reply : collector.replies()) {
        if (reply.getSerial() == aborted) {
            EXPECT_EQ(reply.getError(), QNetworkReply::OperationCanceledError);
            continue;
        }
        // remove() is true only the first time, so a serial that was answered twice fails here,
        // and one that was never answered is left in the set at the end.
        EXPECT_TRUE(serials.remove(reply.getSerial().value()));
        EXPECT_EQ(reply.getError(), 0);
        EXPECT_TRUE(reply.getData().startsWith("/w/"));
    }
    EXPECT_TRUE(serials.isEmpty());
}

TEST(NetClientThreads, SerialsAreUniqueAcrossManagersAndThreads)
{
    TestServer server;
    server.on("GET", "/ok", answer(plain(200)));
    constexpr int perManager = 200;
    ZnNetworkManager managers[2];
    QThread threads[2];
    QList<ZnNetworkSerial> serials[2];
    QObject senders[2];
    // Both threads send at the same time, so the serial counter is hit from two threads.
    for (int i = 0; i < 2; ++i) {
        senders[i].moveToThread(&threads[i]);
        // Each sender lives in its own thread by now, so the call is queued and waits there until
        // the thread starts and runs its loop. i is captured by value, as the loop variable has
        // moved on by then. Each thread appends to a list of its own, so no lock is needed.
        QMetaObject::invokeMethod(&senders[i], [&, i] {
            for (int n = 0; n < perManager; ++n)
                serials[i].append(managers[i].request(makeRequest(server.url("/ok"))));
            // Called from inside the loop, so the loop ends once this lambda has returned;
            // otherwise the wait below would run out.
            QThread::currentThread()->quit();
        });
        threads[i].start();
    }
    for (QThread& thread : threads)
        ASSERT_TRUE(thread.wait(waitMs));

    QSet<quint64> unique;
    for (const ZnNetworkSerial& serial : serials[0] + serials[1]) {
        EXPECT_TRUE(serial.isValid());
        unique.insert(serial.value());
    }
    // 2 times 200 serials have to leave 400 different values. Two threads that drew the same
    // number would make the set smaller.
    EXPECT_EQ(unique.size(), 2 * perManager);
}

// --- TLS -----------------------------------------------------------------------------

enum class TlsPeer { Trusted, Untrusted, TrustedUnderAnotherName };

struct TlsRow
{
    const char* name;
    TlsPeer peer;
    bool testCaGiven;
    int expectedError;
    int expectedStatus;
};

ZNTEST_PRINT_ROW_AS_ITS_NAME(TlsRow)

using NetClientTls = ::testing::TestWithParam<TlsRow>;

TEST_P(NetClientTls, PeerIsVerifiedAgainstSystemRootsAndTheGivenCa)
{
    const TlsRow& row = GetParam();
    // The certificates differ in who signed them: only the trusted one leads to the test CA. In
    // the third case the trusted server is reached under another host name, so the signature is
    // good and the name is not.
    TestServer server(row.peer == TlsPeer::Untrusted ? TestServer::Tls::Untrusted
                                                     : TestServer::Tls::Trusted);
    server.on("GET", "/tls", answer(plain(200, "secret")));
    // A null value leaves the variable unset, so in those rows only the system's roots count, and
    // they do not know the test CA.
    const ScopedEnvironment ca("ZNTRANSFER_CA_FILE",
                               row.testCaGiven ? QFile::encodeName(TestServer::caFile())
                                               : QByteArray());
    const QHostAddress otherLoopback(QStringLiteral("127.0.0.2"));
    // The server itself is not at the second loopback address, so the pipe carries the encrypted
    // bytes there unchanged. It is created in each row but used in the host name row only.
    LoopbackPipe pipe(otherLoopback, server.port());
    QUrl url = server.url("/tls");
    if (row.peer == TlsPeer::TrustedUnderAnotherName) {
        url.setHost(otherLoopback.toString());
        url.setPort(pipe.port());
    }
    ZnNetworkManager manager;
    ReplyCollector collector(manager);

    manager.request(makeRequest(url));

    ASSERT_TRUE(collector.waitFor(1));
    const ZnNetworkReply reply = collector.replies().at(0);
    EXPECT_EQ(reply.getError(), row.expectedError);
    EXPECT_EQ(reply.getHTTPStatusCode(), row.expectedStatus);
    // A handshake that fails must also keep the content back: error and empty data go together.
    EXPECT_EQ(reply.getData(), row.expectedError == 0 ? QByteArray("secret") : QByteArray());
}

INSTANTIATE_TEST_SUITE_P(
    Tls, NetClientTls,
    ::testing::Values(
        TlsRow{"TrustedWithTestCa", TlsPeer::Trusted, true, 0, 200},
        TlsRow{"TrustedWithoutTestCa", TlsPeer::Trusted, false,
               QNetworkReply::SslHandshakeFailedError, 0},
        TlsRow{"UntrustedWithTestCa", TlsPeer::Untrusted, true,
               QNetworkReply::SslHandshakeFailedError, 0},
        TlsRow{"UntrustedWithoutTestCa", TlsPeer::Untrusted, false,
               QNetworkReply::SslHandshakeFailedError, 0},
        TlsRow{"HostNameMismatch", TlsPeer::TrustedUnderAnotherName, true,
               QNetworkReply::SslHandshakeFailedError, 0}),
    zntest::RowName());

// --- retries -------------------------------------------------------------------------------

ScriptedResponse dropped()
{
    ScriptedResponse reply = plain(200, "cut off");
    reply.dropConnection = true;
    return reply;
}

ScriptedResponse withRetryAfter(ScriptedResponse reply, const QByteArray& retryAfter)
{
    reply.headers.append({"Retry-After", retryAfter});
    return reply;
}

// ByMethod leaves the request as it is: a GET may be sent again, a POST only where it cannot have
// been carried out. Marked sets setRepeatable(true), with which the caller says that sending it
// twice does no harm.
enum class Repeat { ByMethod, Marked };

struct RetryRow
{
    const char* name;
    ZnNetworkRequest::Method method;
    Repeat repeat;
    QList<ScriptedResponse> replies;  // one per attempt, the last one repeating
    int expectedAttempts;
    int expectedError;
    int expectedStatus;
};

ZNTEST_PRINT_ROW_AS_ITS_NAME(RetryRow)

class NetClientRetry : public ::testing::TestWithParam<RetryRow>
{
protected:
    // The backoff's draws, a margin for the machine, and the attempts themselves.
    static int longestWait(int retries)
    {
        int total = 0;
        for (int retry = 1; retry <= retries; ++retry)
            total += std::min(ZnNetworkRetryPolicy::firstBackoffMs << (retry - 1),
                              ZnNetworkRetryPolicy::longestBackoffMs);
        return total;
    }

    TestServer server;
};

TEST_P(NetClientRetry, OnlyWhatMayPassIsTriedAgain)
{
    const RetryRow& row = GetParam();
    server.onSequence(ZnNetworkRequest::Get == row.method ? "GET" : "POST", "/again", row.replies);
    ZnNetworkManager manager;
    ReplyCollector collector(manager);
    ZnNetworkRequest request = makeRequest(server.url("/again"), row.method);
    // Given a body so that the comparison of the attempts below has something to compare. For a
    // GET the bodies are empty and equal.
    if (row.method == ZnNetworkRequest::Post)
        request.setBody("the same block");
    if (row.repeat == Repeat::Marked)
        request.setRepeatable(true);
    QElapsedTimer clock;
    clock.start();

    const ZnNetworkSerial serial = manager.request(request);

    ASSERT_TRUE(collector.waitFor(1, longestWait(ZnNetworkSettings::defaultRetries) + waitMs));
    std::cout << "ended after " << clock.elapsed() << " ms" << std::endl;
    const ZnNetworkReply reply = collector.replies().at(0);
    EXPECT_EQ(reply.getSerial(), serial);
    EXPECT_EQ(reply.getError(), row.expectedError) << reply.getErrorString().toStdString();
    EXPECT_EQ(reply.getHTTPStatusCode(), row.expectedStatus);
    EXPECT_EQ(server.requestCount(), row.expectedAttempts);
    const QList<RecordedRequest> seen = server.requests();
    for (const RecordedRequest& attempt : seen)
        EXPECT_EQ(attempt.body, seen.first().body) << "an attempt sent other bytes";
    // The count of attempts is added only to a transport error after more than one attempt. A last
    // 503 is an answer with error 0 and gets no such text, although it too was asked for four
    // times.
    if (row.expectedError != 0 && row.expectedAttempts > 1) {
        EXPECT_TRUE(reply.getErrorString().endsWith(
            QStringLiteral("(gave up after %1 attempts)").arg(row.expectedAttempts)))
            << reply.getErrorString().toStdString();
    }
    // The reply alone does not prove that the client has stopped. The pause lets a retry that was
    // still planned reach the server and raise the count.
    zntest::settle(300);
    EXPECT_EQ(server.requestCount(), row.expectedAttempts) << "an attempt after the end";
    EXPECT_EQ(collector.count(), 1);
}

const ZnNetworkRequest::Method get = ZnNetworkRequest::Get;
const ZnNetworkRequest::Method post = ZnNetworkRequest::Post;
const int closed = QNetworkReply::RemoteHostClosedError;

// For a GET a broken connection, 429, 502, 503 and 504 lead to another attempt, while 500 and 404
// are final. An unmarked POST is sent again after 503 only: after a break, a 502 or a 504 the
// service may have carried it out already. Where no attempt succeeds, four requests are counted,
// the first and three retries. A Retry-After of 120 s is longer than the client waits, so the 503
// is handed over at once.
INSTANTIATE_TEST_SUITE_P(
    Retries, NetClientRetry,
    ::testing::Values(
        RetryRow{"DroppedOnce", get, Repeat::ByMethod, {dropped(), plain(200, "ok")}, 2, 0, 200},
        RetryRow{"ServiceUnavailableOnce", get, Repeat::ByMethod, {plain(503), plain(200, "ok")}, 2, 0, 200},
        RetryRow{"TooManyRequestsOnce", get, Repeat::ByMethod, {plain(429), plain(200, "ok")}, 2, 0, 200},
        RetryRow{"BadGatewayOnce", get, Repeat::ByMethod, {plain(502), plain(200, "ok")}, 2, 0, 200},
        RetryRow{"GatewayTimeoutOnce", get, Repeat::ByMethod, {plain(504), plain(200, "ok")}, 2, 0, 200},
        RetryRow{"DroppedEveryTime", get, Repeat::ByMethod, {dropped()}, 4, closed, 200},
        RetryRow{"UnavailableEveryTime", get, Repeat::ByMethod, {plain(503, "down")}, 4, 0, 503},
        RetryRow{"InternalErrorIsAnAnswer", get, Repeat::ByMethod, {plain(500), plain(200)}, 1, 0, 500},
        RetryRow{"NotFoundIsAnAnswer", get, Repeat::ByMethod, {plain(404), plain(200)}, 1, 0, 404},
        RetryRow{"RetryAfterTooLongIsFinal", get, Repeat::ByMethod,
                 {withRetryAfter(plain(503), "120"), plain(200)}, 1, 0, 503},
        RetryRow{"MarkedPostDroppedOnce", post, Repeat::Marked, {dropped(), plain(200, "ok")}, 2, 0, 200},
        RetryRow{"PostDroppedAfterSendingIsFinal", post, Repeat::ByMethod,
                 {dropped(), plain(200, "ok")}, 1, closed, 200},
        RetryRow{"PostRefusedWithUnavailableIsSentAgain", post, Repeat::ByMethod,
                 {plain(503), plain(200, "ok")}, 2, 0, 200},
        RetryRow{"PostPastABadGatewayIsFinal", post, Repeat::ByMethod,
                 {plain(502), plain(200, "ok")}, 1, 0, 502},
        RetryRow{"PostPastAGatewayTimeoutIsFinal", post, Repeat::ByMethod,
                 {plain(504), plain(200, "ok")}, 1, 0, 504}),
    zntest::RowName());

TEST_F(NetClientRetry, RetryAfterIsWaitedOut)
{
    server.onSequence("GET", "/later", {withRetryAfter(plain(503), "1"), plain(200, "ok")});
    ZnNetworkManager manager;
    ReplyCollector collector(manager);
    QElapsedTimer clock;
    clock.start();

    manager.request(makeRequest(server.url("/later")));

    // The wait has to cover the one second the service asks for and the second attempt; waitMs is
    // enough for both.
    ASSERT_TRUE(collector.waitFor(1));
    std::cout << "answered after " << clock.elapsed() << " ms" << std::endl;
    EXPECT_EQ(collector.replies().at(0).getHTTPStatusCode(), 200);
    // A lower bound, as the pause may be longer than the service asked for but not shorter.
    EXPECT_GE(clock.elapsed(), 1000);
    EXPECT_EQ(server.requestCount(), 2);
}

TEST_F(NetClientRetry, StalledAttemptIsTriedAgain)
{
    // The first answer is 8 s away and the timeout is 300 ms, so the first attempt ends as a
    // stall. The timeout holds for each attempt on its own, so the second one starts with its full
    // time.
    server.onSequence("GET", "/stall", {plain(200, "late", pendingDelayMs), plain(200, "ok")});
    ZnNetworkManager manager;
    ReplyCollector collector(manager);
    manager.setTransferTimeout(300);

    manager.request(makeRequest(server.url("/stall")));

    ASSERT_TRUE(collector.waitFor(1));
    EXPECT_EQ(collector.replies().at(0).getError(), 0);
    EXPECT_EQ(collector.replies().at(0).getData(), QByteArray("ok"));
    EXPECT_EQ(server.requestCount(), 2);
}

TEST_F(NetClientRetry, NoRetriesWhenTurnedOff)
{
    const ScopedEnvironment retries("ZNTRANSFER_RETRIES", "0");
    server.onSequence("GET", "/once", {plain(503), plain(200, "ok")});
    // Created after the variable is set. The fixture here has no manager of its own, unlike
    // NetClient, so the tests of this group choose the number of retries themselves.
    ZnNetworkManager manager;
    ReplyCollector collector(manager);

    manager.request(makeRequest(server.url("/once")));

    ASSERT_TRUE(collector.waitFor(1));
    EXPECT_EQ(collector.replies().at(0).getHTTPStatusCode(), 503);
    EXPECT_EQ(server.requestCount(), 1);
}

TEST_F(NetClientRetry, AbortDuringTheWaitEndsAtOnce)
{
    // 20 s is a pause the client accepts, unlike the 120 s in the table above, so the request is
    // neither finished nor being sent when the abort comes.
    server.onSequence("GET", "/wait", {withRetryAfter(plain(503), "20"), plain(200, "ok")});
    ZnNetworkManager manager;
    ReplyCollector collector(manager);
    const ZnNetworkSerial serial = manager.request(makeRequest(server.url("/wait")));
    ASSERT_TRUE(server.waitForRequests(1));
    zntest::settle(100);  // the answer is in and the wait has begun
    QElapsedTimer clock;
    clock.start();

    EXPECT_TRUE(manager.abort(serial));

    ASSERT_TRUE(collector.waitFor(1));
    std::cout << "cancelled after " << clock.elapsed() << " ms" << std::endl;
    // Far below the 20 s of the pause: an abort that only took effect at the next attempt would
    // fail here.
    EXPECT_LT(clock.elapsed(), 1000);
    EXPECT_EQ(collector.replies().at(0).getError(), QNetworkReply::OperationCanceledError);
    // Lets an attempt or a second reply that the abort did not stop show up before the counts are
    // checked.
    zntest::settle(200);
    EXPECT_EQ(server.requestCount(), 1);
    EXPECT_EQ(collector.count(), 1);
}

// A port that refuses connections until a peer takes it over.
TEST_F(NetClientRetry, RequestThatNeverWentOutIsSentWhateverItIs)
{
    server.on("POST", "/commit", answer(plain(200, "once")));
    QTcpSocket refusing;
    ASSERT_TRUE(refusing.bind(QHostAddress(QHostAddress::LocalHost)));
    const quint16 port = refusing.localPort();
    ZnNetworkManager manager;
    ReplyCollector collector(manager);
    QUrl url = server.url("/commit");
    url.setPort(port);
    std::unique_ptr<LoopbackPipe> pipe;
    // For the first 150 ms the port refuses, so the early attempts reach no service at all. Then
    // the placeholder is closed and a pipe to the real server takes the same port. The timer fires
    // in this thread's event loop, during the wait for the reply.
    QTimer::singleShot(150, [&] {
        refusing.close();
        pipe = std::make_unique<LoopbackPipe>(QHostAddress(QHostAddress::LocalHost), server.port(), port);
    });

    // The POST is not marked as repeatable. It is tried again all the same, because a refused
    // connection means that none of it was sent.
    manager.request(makeRequest(url, ZnNetworkRequest::Post));

    ASSERT_TRUE(collector.waitFor(1));
    ASSERT_TRUE(pipe);
    EXPECT_EQ(collector.replies().at(0).getError(), 0) << collector.replies().at(0).getErrorString().toStdString();
    EXPECT_EQ(collector.replies().at(0).getData(), QByteArray("once"));
    EXPECT_EQ(server.requestCount(), 1);
}

// Answers the first request on each connection and keeps it open; closes the connection
// when a second one arrives on it, before any answer.
class FirstRequestOnlyPeer : public LoopbackPeer
{
public:
    // Both lists include a request that was received whole but never answered, since it is entered
    // before the connection is closed. Entry i of one belongs to entry i of the other.
    QList<QByteArray> requestLines() const { return m_requestLines; }
    QList<QByteArray> requestBodies() const { return m_requestBodies; }

private:
    void serve(QTcpSocket* socket) override
    {
        auto received = std::make_shared<QByteArray>();
        auto answered = std::make_shared<int>(0);
        connect(socket, &QTcpSocket::readyRead, socket, [this, socket, received, answered] {
            *received += socket->readAll();
            // Takes whole requests off the front of the buffer and leaves the rest for later. With
            // a head of 50 bytes and a Content-Length of 2, nothing happens until 56 bytes are in:
            // the head, the four bytes of the blank line and the body.
            for (int end = received->indexOf("\r\n\r\n"); end >= 0; end = received->indexOf("\r\n\r\n")) {
                const QByteArray head = received->left(end);
                const qint64 length = contentLength(head);
                if (received->size() < end + 4 + length)
                    return;
                m_requestBodies.append(received->mid(int(end + 4), int(length)));
                received->remove(0, int(end + 4 + length));
                m_requestLines.append(head.left(head.indexOf("\r\n")));
                // The count belongs to the connection, so a fresh connection is answered again.
                // The second request is read completely before abort() drops the connection
                // without a reply, which to the client looks like an idle connection that closed
                // just as it was used again.
                if (++*answered > 1) {
                    socket->abort();
                    return;
                }
                socket->write("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
            }
        });
    }

    // The name is compared without regard to case and is 15 characters long with its colon. The
    // lines are split at '\n', so the '\r' left at the end is trimmed off. A head without the
    // field counts as one without a body.
    static qint64 contentLength(const QByteArray& head)
    {
        for (const QByteArray& line : head.split('\n')) {
            if (line.toLower().startsWith("content-length:"))
                return line.mid(15).trimmed().toLongLong();
        }
        return 0;
    }

    QList<QByteArray> m_requestLines;
    QList<QByteArray> m_requestBodies;
};

struct ReusedConnectionRow
{
    const char* name;
    Repeat repeat;
    int expectedPosts;
};

ZNTEST_PRINT_ROW_AS_ITS_NAME(ReusedConnectionRow)

using NetClientReusedConnection = ::testing::TestWithParam<ReusedConnectionRow>;

// libcurl sends a request again on its own when a reused connection closes before any
// answer: a request that may not be repeated must never meet that.
TEST_P(NetClientReusedConnection, RequestThatMayNotBeRepeatedIsSentOnce)
{
    const ReusedConnectionRow& row = GetParam();
    // With the client's own retries off, a second POST can only come from libcurl.
    const ScopedEnvironment retriesOff("ZNTRANSFER_RETRIES", "0");
    FirstRequestOnlyPeer peer;
    const QUrl url(QStringLiteral("http://127.0.0.1:%1/job").arg(peer.port()));
    ZnNetworkManager manager;
    ReplyCollector collector(manager);
    // Leaves an open connection in the pool. Without it the POST would open the first connection
    // itself and be answered there in both rows.
    manager.request(makeRequest(url));
    ASSERT_TRUE(collector.waitFor(1));
    ZnNetworkRequest commit = makeRequest(url, ZnNetworkRequest::Post);
    commit.setBody("{}");
    if (row.repeat == Repeat::Marked)
        commit.setRepeatable(true);

    manager.request(commit);

    ASSERT_TRUE(collector.waitFor(2));
    EXPECT_EQ(collector.replies().at(1).getError(), 0);
    // A request that may not be repeated has to get a fresh connection, so the peer sees it once.
    // The marked one goes out on the open connection, is dropped and is sent again on a new one,
    // which makes two. The caller sees a single good reply in both cases.
    EXPECT_EQ(peer.requestLines().count("POST /job HTTP/1.1"), row.expectedPosts);
}

INSTANTIATE_TEST_SUITE_P(
    Reuse, NetClientReusedConnection,
    ::testing::Values(ReusedConnectionRow{"MayNotBeRepeated", Repeat::ByMethod, 1},
                      // libcurl's own repeat, shown to happen where it is allowed.
                      ReusedConnectionRow{"Repeatable", Repeat::Marked, 2}),
    zntest::RowName());

// libcurl's own second sending of a request rewinds a body read from a file to its start.
TEST(NetClientReusedConnectionSource, BodyFromAFileGoesWholeAgainOnTheFreshConnection)
{
    const ScopedEnvironment retriesOff("ZNTRANSFER_RETRIES", "0");
    FirstRequestOnlyPeer peer;
    const QUrl url(QStringLiteral("http://127.0.0.1:%1/block").arg(peer.port()));
    ZnNetworkManager manager;
    ReplyCollector collector(manager);
    manager.request(makeRequest(url));
    ASSERT_TRUE(collector.waitFor(1));
    const QByteArray content = zntest::patterned(6 * 1024 * 1024);
    QTemporaryFile file;
    ASSERT_TRUE(file.open());
    ASSERT_EQ(file.write(content), content.size());
    ASSERT_TRUE(file.flush());
    ZnNetworkRequest block = makeRequest(url, ZnNetworkRequest::Post);
    // Begins at byte 5 and not at 0, so that rewinding to the start of the file instead of the
    // start of the stretch would give other bytes.
    block.setBodySource(ZnBodySource::ofFile(file, 5, longerThanTheSendBuffer));
    block.setRepeatable(true);

    manager.request(block);

    ASSERT_TRUE(collector.waitFor(2));
    EXPECT_EQ(collector.replies().at(1).getError(), 0) << collector.replies().at(1).getErrorString().toStdString();
    ASSERT_EQ(peer.requestLines().count("POST /block HTTP/1.1"), 2);
    // mid(1) leaves out the empty body of the GET that opened the connection. Both sendings of the
    // POST are compared, as the peer took the first one whole before it hung up.
    for (const QByteArray& body : peer.requestBodies().mid(1))
        EXPECT_TRUE(body == content.mid(5, longerThanTheSendBuffer));
}

struct RetryAfterRow
{
    const char* name;
    QByteArray value;
    qint64 expectedMs;  // -1: says nothing readable
};

ZNTEST_PRINT_ROW_AS_ITS_NAME(RetryAfterRow)

using NetClientRetryAfter = ::testing::TestWithParam<RetryAfterRow>;

TEST_P(NetClientRetryAfter, ValueIsReadAsSecondsOrAnHttpDate)
{
    const RetryAfterRow& row = GetParam();
    // A fixed time is passed in, so the rows with a date do not depend on the clock: ten seconds
    // later gives 10000 ms, a minute earlier gives 0.
    const QDateTime now(QDate(2026, 12, 25), QTime(12, 0, 0), Qt::UTC);

    EXPECT_EQ(ZnNetworkRetryPolicy::retryAfterMs(row.value, now), row.expectedMs);
}

// 0 and -1 are different answers: 0 means that the service allows an attempt now, -1 that the
// value cannot be read and says nothing. A date has to be in GMT; with another zone it counts as
// unreadable.
INSTANTIATE_TEST_SUITE_P(
    RetryAfter, NetClientRetryAfter,
    ::testing::Values(
        RetryAfterRow{"Seconds", "5", 5000},
        RetryAfterRow{"Zero", "0", 0},
        RetryAfterRow{"SecondsWithBlanks", " 2 ", 2000},
        // Only whether it is past the longest wait matters, and the product must not wrap.
        RetryAfterRow{"FarTooLong", "9223372036854775807", 31000},
        RetryAfterRow{"Negative", "-3", -1},
        RetryAfterRow{"NotANumber", "soon", -1},
        RetryAfterRow{"HttpDateAhead", "Fri, 25 Dec 2026 12:00:10 GMT", 10000},
        RetryAfterRow{"HttpDatePassed", "Fri, 25 Dec 2026 11:59:00 GMT", 0},
        RetryAfterRow{"HttpDateInAnotherZone", "Fri, 25 Dec 2026 12:00:10 +0100", -1}),
    zntest::RowName());

// --- the transport's words ----------------------------------------------------------------

enum class FailingPeer { ClosedPort, UnknownCa, PlainHttp, HangingUpOnTheHandshake, Stalling, OverLimit };

struct ErrorTextRow
{
    const char* name;
    FailingPeer peer;
    int expectedError;
    const char* expectedText;  // what the text says, %1 standing for the port
};

ZNTEST_PRINT_ROW_AS_ITS_NAME(ErrorTextRow)

using NetClientErrorText = ::testing::TestWithParam<ErrorTextRow>;

TEST_P(NetClientErrorText, FailedTransferSaysWhatTheTransportSaw)
{
    const ErrorTextRow& row = GetParam();
    // The server's certificate is the one signed by the test CA, but no row here sets the variable
    // that names this CA, so the client cannot verify it.
    const bool tls = row.peer == FailingPeer::UnknownCa;
    TestServer server(tls ? TestServer::Tls::Trusted : TestServer::Tls::None);
    server.on("GET", "/e", answer(plain(200, QByteArray(64, 'e'),
                                        row.peer == FailingPeer::Stalling ? pendingDelayMs : 0)));
    QUrl url = server.url("/e");
    QTcpSocket closedPort;
    if (row.peer == FailingPeer::ClosedPort) {
        ASSERT_TRUE(closedPort.bind(QHostAddress(QHostAddress::LocalHost)));
        url.setPort(closedPort.localPort());
    }
    // A plain server that takes the handshake's first bytes for a request it cannot read and
    // hangs up without a word.
    QTcpServer hangingUp;
    if (row.peer == FailingPeer::HangingUpOnTheHandshake) {
        // Unlike HangUpListener this one is built only for the row that needs it. The client's
        // first bytes are the start of a TLS handshake; abort() then drops the connection, and the
        // socket is deleted from the event loop because its own signal is still being handled.
        ASSERT_TRUE(hangingUp.listen(QHostAddress(QHostAddress::LocalHost)));
        QObject::connect(&hangingUp, &QTcpServer::newConnection, &hangingUp, [&hangingUp] {
            QTcpSocket* const peer = hangingUp.nextPendingConnection();
            QObject::connect(peer, &QTcpSocket::readyRead, peer, [peer] {
                peer->readAll();
                peer->abort();
                peer->deleteLater();
            });
        });
        url.setPort(hangingUp.serverPort());
    }
    // Only the scheme changes: the client starts TLS with a server that speaks plain HTTP or
    // closes. The number is the same for both, and the text tells the two apart.
    if (row.peer == FailingPeer::PlainHttp || row.peer == FailingPeer::HangingUpOnTheHandshake)
        url.setScheme(QStringLiteral("https"));
    const ScopedEnvironment retriesOff("ZNTRANSFER_RETRIES", "0");
    ZnNetworkManager manager;
    ReplyCollector collector(manager);
    if (row.peer == FailingPeer::Stalling)
        manager.setTransferTimeout(300);
    ZnNetworkRequest request = makeRequest(url);
    // The body has 64 bytes, so it is past this limit of 10 from the start.
    if (row.peer == FailingPeer::OverLimit)
        request.setReplyLimit(10);

    manager.request(request);

    ASSERT_TRUE(collector.waitFor(1));
    const ZnNetworkReply reply = collector.replies().at(0);
    // The port is chosen anew on each run, so it is filled into the expected text here. The
    // comparison looks for this text anywhere in the message, which leaves room for words around
    // it.
    const QString expected =
        QString::fromUtf8(row.expectedText).replace(QLatin1String("%1"), QString::number(url.port()));
    std::cout << "the transport says: " << reply.getErrorString().toStdString() << std::endl;
    EXPECT_EQ(reply.getError(), row.expectedError);
    EXPECT_TRUE(reply.getData().isEmpty());
    EXPECT_TRUE(reply.getErrorString().contains(expected)) << reply.getErrorString().toStdString();
}

INSTANTIATE_TEST_SUITE_P(
    ErrorTexts, NetClientErrorText,
    ::testing::Values(
        ErrorTextRow{"ConnectionRefused", FailingPeer::ClosedPort,
                     QNetworkReply::ConnectionRefusedError,
                     "Failed to connect to 127.0.0.1 port %1"},
        ErrorTextRow{"UnknownCa", FailingPeer::UnknownCa, QNetworkReply::SslHandshakeFailedError,
                     "SSL certificate problem: unable to get local issuer certificate"},
        ErrorTextRow{"PlainHttpPeer", FailingPeer::PlainHttp,
                     QNetworkReply::SslHandshakeFailedError, "the peer does not speak TLS"},
        ErrorTextRow{"PeerHangingUpOnTheHandshake", FailingPeer::HangingUpOnTheHandshake,
                     QNetworkReply::SslHandshakeFailedError,
                     "the peer hung up on the TLS handshake, as one that does not speak TLS does"},
        ErrorTextRow{"Stalled", FailingPeer::Stalling, QNetworkReply::TimeoutError,
                     "the transfer stalled"},
        ErrorTextRow{"PastItsLimit", FailingPeer::OverLimit, QNetworkReply::ProtocolFailure,
                     "the reply is longer than the 10 bytes it may bring"}),
    zntest::RowName());

TEST_F(NetClient, SuccessfulTransferHasNoErrorText)
{
    // A 500 is chosen to show that the text follows the transport and not the status: the transfer
    // worked, so there is nothing to explain.
    server.on("GET", "/ok", answer(plain(500, "a status is an answer")));

    const ZnNetworkReply reply = fetch(makeRequest(server.url("/ok")));

    EXPECT_EQ(reply.getError(), 0);
    EXPECT_TRUE(reply.getErrorString().isEmpty()) << reply.getErrorString().toStdString();
}

// --- TLS sessions ------------------------------------------------------------------------

// OpenSSL's own test server: it answers each request with a page that says whether the
// handshake was a new one or resumed a session, and closes the connection after it.
class SessionReportingServer
{
public:
    SessionReportingServer()
    {
        const QString certs = QFileInfo(TestServer::caFile()).absolutePath();
        m_process.setProgram(QStringLiteral("openssl"));
        // Port 0 makes openssl take a free port and print it in its ACCEPT line, from which
        // readPort() takes it. With -www each request gets a status page about the connection, and
        // the tests read the handshake and the cipher from it.
        m_process.setArguments({QStringLiteral("s_server"), QStringLiteral("-www"),
                                QStringLiteral("-accept"), QStringLiteral("127.0.0.1:0"),
                                QStringLiteral("-cert"), certs + QStringLiteral("/trusted.pem"),
                                QStringLiteral("-key"), certs + QStringLiteral("/trusted.key")});
        // Both output channels are read as one, so it does not matter on which of them the ACCEPT
        // line comes.
        m_process.setProcessChannelMode(QProcess::MergedChannels);
        m_process.start();
        // The result is not looked at here: when the program does not start in time, port() stays
        // 0, and each test checks that first.
        zntest::waitFor([this] { return readPort(); }, waitMs);
    }
    ~SessionReportingServer()
    {
        // s_server runs until it is stopped. Waiting for its end keeps QProcess from being
        // destroyed with the program still running.
        m_process.kill();
        m_process.waitForFinished(waitMs);
    }

    quint16 port() const { return m_port; }

private:
    // Called again and again until it returns true. The output is gathered between the calls, as
    // the line may arrive in pieces.
    bool readPort()
    {
        m_output += m_process.readAll();
        const QRegularExpressionMatch accept =
            QRegularExpression(QStringLiteral("ACCEPT 127\\.0\\.0\\.1:(\\d+)"))
                .match(QString::fromLatin1(m_output));
        m_port = accept.hasMatch() ? quint16(accept.captured(1).toUInt()) : 0;
        return m_port != 0;
    }

    QProcess m_process;
    QByteArray m_output;
    quint16 m_port = 0;
};

TEST(NetClientSessions, EveryHandshakeAfterTheFirstResumesTheSession)
{
    if (QStandardPaths::findExecutable(QStringLiteral("openssl")).isEmpty())
        GTEST_SKIP() << "no openssl program on this system";
    SessionReportingServer server;
    ASSERT_NE(server.port(), 0) << "openssl s_server did not start";
    const ScopedEnvironment ca("ZNTRANSFER_CA_FILE", QFile::encodeName(TestServer::caFile()));
    // Both managers use the same host and port, since a session can only be resumed with the
    // server it came from. The server closes each connection, so each request needs a new
    // handshake.
    const QUrl url(QStringLiteral("https://127.0.0.1:%1/").arg(server.port()));
    // Two managers: sessions are the pool's, not a manager's.
    ZnNetworkManager managers[2];
    ReplyCollector collectors[2]{ReplyCollector(managers[0]), ReplyCollector(managers[1])};

    constexpr int connections = 4;
    QStringList handshakes;
    for (int i = 0; i < connections; ++i) {
        managers[i % 2].request(makeRequest(url));
        // The requests alternate between the managers: rounds 0 and 2 are replies 1 and 2 of the
        // first, rounds 1 and 3 those of the second. The wait before the next request makes sure
        // that the session of the last handshake is there to be used.
        ASSERT_TRUE(collectors[i % 2].waitFor(i / 2 + 1));
        const ZnNetworkReply reply = collectors[i % 2].replies().last();
        ASSERT_EQ(reply.getError(), 0) << reply.getErrorString().toStdString();
        // The line stands in the middle of the page, so "^" has to match at the start of a line
        // and not just at the start of the text.
        const QRegularExpressionMatch handshake =
            QRegularExpression(QStringLiteral("^(New|Reused), TLS"), QRegularExpression::MultilineOption)
                .match(QString::fromLatin1(reply.getData()));
        handshakes.append(handshake.hasMatch() ? handshake.captured(1) : QStringLiteral("unreported"));
    }

    EXPECT_EQ(handshakes.join(QLatin1Char(' ')).toStdString(), "New Reused Reused Reused");
}

// s_server takes the suite the client prefers: the one the client puts first.
TEST(NetClientSessions, HandshakeSettlesOnAes128Gcm)
{
    if (QStandardPaths::findExecutable(QStringLiteral("openssl")).isEmpty())
        GTEST_SKIP() << "no openssl program on this system";
    SessionReportingServer server;
    ASSERT_NE(server.port(), 0) << "openssl s_server did not start";
    const ScopedEnvironment ca("ZNTRANSFER_CA_FILE", QFile::encodeName(TestServer::caFile()));
    ZnNetworkManager manager;
    ReplyCollector collector(manager);

    manager.request(makeRequest(QUrl(QStringLiteral("https://127.0.0.1:%1/").arg(server.port()))));
    ASSERT_TRUE(collector.waitFor(1));

    const ZnNetworkReply reply = collector.replies().last();
    ASSERT_EQ(reply.getError(), 0) << reply.getErrorString().toStdString();
    const QRegularExpressionMatch suite =
        QRegularExpression(QStringLiteral("Cipher is (\\S+)")).match(QString::fromLatin1(reply.getData()));
    // If the page has no such line, the captured text is empty and the comparison fails, so a
    // changed page cannot pass unnoticed.
    EXPECT_EQ(suite.captured(1).toStdString(), "TLS_AES_128_GCM_SHA256");
}

// --- reply limits ------------------------------------------------------------------------

struct LimitRow
{
    const char* name;
    qint64 limit;        // 0: the client's default cap
    qint64 announced;    // the Content-Length sent; -1: none, the body ends with the connection
    int bodySize;        // the bytes actually sent
    int expectedError;
};

ZNTEST_PRINT_ROW_AS_ITS_NAME(LimitRow)

using NetClientLimit = zntest::TableTest<NetClient, LimitRow>;

TEST_P(NetClientLimit, ReplyPastItsLimitEndsWithoutItsBody)
{
    const LimitRow& row = GetParam();
    const QByteArray body(row.bodySize, 'b');
    const QByteArray length = row.announced < 0
                                  ? QByteArray("Connection: close\r\n")
                                  : "Content-Length: " + QByteArray::number(row.announced) + "\r\n";
    // The peer has to close where the body has no announced end or is shorter than announced,
    // otherwise the client would wait for more. In the remaining rows the announced length ends
    // the body and the connection stays open.
    const bool bodyEndsWithTheConnection = row.announced < 0 || row.announced > row.bodySize;
    RawReplyPeer peer("HTTP/1.1 200 OK\r\n" + length + "\r\n" + body, bodyEndsWithTheConnection);
    QUrl url = server.url("/limited");
    url.setPort(peer.port());
    ZnNetworkRequest request = makeRequest(url);
    // Called with 0 as well, in the row DefaultCapAnnouncedPast; 0 stands for the client's own cap
    // and not for a limit of nothing.
    request.setReplyLimit(row.limit);

    const ZnNetworkReply reply = fetch(request);

    EXPECT_EQ(reply.getError(), row.expectedError);
    // Past the limit nothing of the body is handed over, not even the part that would have fitted.
    EXPECT_EQ(reply.getData(), row.expectedError == 0 ? body : QByteArray());
}

constexpr qint64 defaultCap = ZnNetworkChannel::DefaultReplyLimit;

// The limit itself is still allowed: 100 bytes pass and 101 fail, with or without an announced
// length. The two rows with defaultCap + 1 send the same bytes. The first is refused for its
// announcement. The second has a higher limit of its own, so the client goes on reading and sees
// the connection break after 10 bytes, which shows that a caller can raise the cap.
INSTANTIATE_TEST_SUITE_P(
    Limits, NetClientLimit,
    ::testing::Values(
        LimitRow{"AnnouncedAtTheLimit", 100, 100, 100, 0},
        LimitRow{"AnnouncedPastTheLimit", 100, 101, 101, QNetworkReply::ProtocolFailure},
        LimitRow{"UnannouncedAtTheLimit", 100, -1, 100, 0},
        LimitRow{"UnannouncedPastTheLimit", 100, -1, 101, QNetworkReply::ProtocolFailure},
        LimitRow{"UnannouncedFarPastTheLimit", 1000, -1, 300000,
                 QNetworkReply::ProtocolFailure},
        // Refused on the announcement alone: the peer never sends what it announced.
        LimitRow{"DefaultCapAnnouncedPast", 0, defaultCap + 1, 10,
                 QNetworkReply::ProtocolFailure},
        LimitRow{"OwnLimitAboveTheDefaultCap", 2 * defaultCap, defaultCap + 1, 10,
                 QNetworkReply::RemoteHostClosedError},
        LimitRow{"EmptyBodyWithLimit", 1, 0, 0, 0}),
    zntest::RowName());

// --- rate floor --------------------------------------------------------------------------

TEST_F(NetClient, AnswerTricklingBelowTheRateFloorTimesOut)
{
    // Each gap is a tenth of the timeout, but 100 bytes a second is far below 1 KiB.
    constexpr int timeout = 1000;
    // 10 bytes every 100 ms. The full 2000 bytes would take 20 s, longer than fetch() waits, so
    // the reply can only come in time if the client gives up on its own.
    TricklingPeer peer("0123456789", 200, timeout / 10);
    manager.setTransferTimeout(timeout);
    QUrl url = server.url("/trickle");
    url.setPort(peer.port());

    const ZnNetworkReply reply = fetch(makeRequest(url));

    EXPECT_EQ(reply.getError(), QNetworkReply::TimeoutError);
    EXPECT_TRUE(reply.getData().isEmpty());
}

// --- one pool of connections ---------------------------------------------------------------

struct ReuseRow
{
    const char* name;
    TestServer::Tls tls;
};

ZNTEST_PRINT_ROW_AS_ITS_NAME(ReuseRow)

using NetClientReuse = ::testing::TestWithParam<ReuseRow>;

TEST_P(NetClientReuse, RequestsOfEveryManagerShareOneConnection)
{
    const ReuseRow& row = GetParam();
    TestServer server(row.tls);
    server.on("GET", "/r", answer(plain(200, "again")));
    server.on("POST", "/r", answer(plain(200, "posted")));
    const ScopedEnvironment ca("ZNTRANSFER_CA_FILE", QFile::encodeName(TestServer::caFile()));
    // All requests pass through this pipe, because the server's own count says nothing about
    // connections.
    LoopbackPipe pipe(QHostAddress(QHostAddress::LocalHost), server.port());
    QUrl url = server.url("/r");
    url.setPort(pipe.port());
    ZnNetworkManager managers[2];
    ReplyCollector collectors[2]{ReplyCollector(managers[0]), ReplyCollector(managers[1])};

    constexpr int rounds = 4;
    for (int i = 0; i < rounds; ++i) {
        ZnNetworkRequest request = makeRequest(url, i % 2 ? ZnNetworkRequest::Post
                                                          : ZnNetworkRequest::Get);
        if (i % 2) {
            request.setBody(QByteArray(300000, 'p'));
            // Needed for the count below: a POST that may not be repeated is not sent on a
            // connection that was used before and would open a second one.
            request.setRepeatable(true);
        }
        managers[i % 2].request(request);
        // The managers take turns, so each has i / 2 + 1 replies after round i. As a request
        // starts only after the last reply is in, its connection is free again and one is enough.
        ASSERT_TRUE(collectors[i % 2].waitFor(i / 2 + 1));
        EXPECT_EQ(collectors[i % 2].replies().last().getError(), 0);
    }

    EXPECT_EQ(server.requestCount(), rounds);
    EXPECT_EQ(pipe.connections(), 1);
}

INSTANTIATE_TEST_SUITE_P(Reuse, NetClientReuse,
                         ::testing::Values(ReuseRow{"Http", TestServer::Tls::None},
                                           ReuseRow{"Https", TestServer::Tls::Trusted}),
                         zntest::RowName());

// --- proxies -------------------------------------------------------------------------------

// The proxy a host application sets for Qt, for the lifetime of the object.
class ScopedApplicationProxy
{
public:
    // Qt keeps one application proxy for the whole process, so the former one is kept and put back
    // for the tests that follow.
    explicit ScopedApplicationProxy(const QNetworkProxy& proxy)
        : m_previous(QNetworkProxy::applicationProxy())
    {
        QNetworkProxy::setApplicationProxy(proxy);
    }
    ~ScopedApplicationProxy() { QNetworkProxy::setApplicationProxy(m_previous); }

private:
    QNetworkProxy m_previous;
};

enum class ProxySource { QtApplicationProxy, Environment, EnvironmentExcludingTheHost };

// Qt takes no proxy for a loopback address; the test certificate also names this host,
// which only the test proxy knows how to reach.
const QString proxiedHost = QStringLiteral("service.zntransfer.test");

struct ProxyRow
{
    const char* name;
    ProxySource source;
    QString host;
    ConnectProxy::Mode mode;
    bool expectTunnel;
    int expectedError;
};

ZNTEST_PRINT_ROW_AS_ITS_NAME(ProxyRow)

using NetClientProxy = ::testing::TestWithParam<ProxyRow>;

TEST_P(NetClientProxy, HttpsGoesThroughTheChosenProxy)
{
    const ProxyRow& row = GetParam();
    TestServer server(TestServer::Tls::Trusted);
    server.on("GET", "/p", answer(plain(200, "proxied")));
    ConnectProxy proxy(row.mode);
    const ScopedEnvironment ca("ZNTRANSFER_CA_FILE", QFile::encodeName(TestServer::caFile()));
    const bool fromEnvironment = row.source != ProxySource::QtApplicationProxy;
    // Exactly one of the two sources is set in each row. With a proxy from the environment Qt's is
    // set to NoProxy, and with Qt's the variable is unset, so the proxy that is used can only have
    // come from the source under test.
    const ScopedEnvironment httpsProxy("https_proxy", fromEnvironment ? proxy.url() : QByteArray());
    // Set only in the row that excludes the host and unset otherwise, so that a value from the
    // machine's own environment does not decide the result.
    const ScopedEnvironment noProxy(
        "no_proxy",
        row.source == ProxySource::EnvironmentExcludingTheHost ? row.host.toLatin1()
                                                               : QByteArray());
    const ScopedApplicationProxy qtProxy(
        fromEnvironment ? QNetworkProxy(QNetworkProxy::NoProxy)
                        : QNetworkProxy(QNetworkProxy::HttpProxy, QStringLiteral("127.0.0.1"),
                                        proxy.port()));
    ZnNetworkManager manager;
    ReplyCollector collector(manager);

    QUrl url = server.url("/p");
    // Only the host changes, the port stays the server's. Without a proxy the test host's name
    // cannot be reached, so a good reply for it proves that the proxy was used.
    url.setHost(row.host);

    manager.request(makeRequest(url));

    ASSERT_TRUE(collector.waitFor(1));
    const ZnNetworkReply reply = collector.replies().at(0);
    EXPECT_EQ(reply.getError(), row.expectedError);
    EXPECT_EQ(reply.getData(), row.expectedError == 0 ? QByteArray("proxied") : QByteArray());
    const QByteArray target = row.host.toLatin1() + ':' + QByteArray::number(server.port());
    // The proxy also lists a target it refused, so a refusing proxy is still expected to have been
    // asked. For a loopback host the list has to be empty, because the connection goes straight to
    // the server.
    EXPECT_EQ(proxy.targets(), row.expectTunnel ? QList<QByteArray>{target} : QList<QByteArray>{});
    // A refused tunnel must not be followed by a direct attempt, so the server sees nothing then.
    EXPECT_EQ(server.requestCount(), row.expectedError == 0 ? 1 : 0);
}

INSTANTIATE_TEST_SUITE_P(
    Proxies, NetClientProxy,
    ::testing::Values(
        ProxyRow{"QtApplicationProxy", ProxySource::QtApplicationProxy, proxiedHost,
                 ConnectProxy::Mode::Tunnel, true, 0},
        ProxyRow{"QtTakesNoProxyForLoopback", ProxySource::QtApplicationProxy,
                 QStringLiteral("127.0.0.1"), ConnectProxy::Mode::Tunnel, false, 0},
        ProxyRow{"EnvironmentProxy", ProxySource::Environment, proxiedHost,
                 ConnectProxy::Mode::Tunnel, true, 0},
        ProxyRow{"EnvironmentExcludesTheHost", ProxySource::EnvironmentExcludingTheHost,
                 QStringLiteral("127.0.0.1"), ConnectProxy::Mode::Tunnel, false, 0},
        ProxyRow{"QtApplicationProxyRefuses", ProxySource::QtApplicationProxy, proxiedHost,
                 ConnectProxy::Mode::Refuse, true, QNetworkReply::ProxyConnectionRefusedError},
        ProxyRow{"EnvironmentProxyRefuses", ProxySource::Environment, proxiedHost,
                 ConnectProxy::Mode::Refuse, true, QNetworkReply::ProxyConnectionRefusedError}),
    zntest::RowName());

// --- which roots are trusted ---------------------------------------------------------------

enum class PemFile { None, TestCa, UntrustedCertificate, NoCertificate, BrokenCertificate, Missing };

struct TrustRow
{
    const char* name;
    PemFile systemRoots;  // None: the machine's own
    PemFile extraCas;
    TestServer::Tls peer;
    int expectedError;
    const char* expectedText = "";  // part of the error string of each reply
};

ZNTEST_PRINT_ROW_AS_ITS_NAME(TrustRow)

class NetClientTrust : public ::testing::TestWithParam<TrustRow>
{
protected:
    // Gives the value for an environment variable and writes the file first where one is needed.
    // None gives a null array, which leaves the variable unset.
    QByteArray fileOf(PemFile pem)
    {
        switch (pem) {
        case PemFile::None:
            return QByteArray();
        case PemFile::TestCa:
            return QFile::encodeName(TestServer::caFile());
        case PemFile::UntrustedCertificate:
            return QFile::encodeName(TestServer::untrustedCertificateFile());
        case PemFile::NoCertificate:
            return written("no certificate here\n");
        case PemFile::BrokenCertificate:
            return written("-----BEGIN CERTIFICATE-----\nbm90IGEgY2VydGlmaWNhdGU=\n-----END CERTIFICATE-----\n");
        case PemFile::Missing:
            return QFile::encodeName(directory.filePath(QStringLiteral("missing.pem")));
        }
        return QByteArray();
    }

    // The name is the same each time, so a later call replaces the file of an earlier one: a row
    // can use a written file for only one of its two variables. The file is complete when the name
    // is returned, because the QFile closes as it goes out of scope.
    QByteArray written(const QByteArray& text)
    {
        const QString name = directory.filePath(QStringLiteral("written.pem"));
        QFile file(name);
        file.open(QIODevice::WriteOnly);
        file.write(text);
        return QFile::encodeName(name);
    }

    QTemporaryDir directory;
};

// The first connection reads the roots; the later ones get what was kept of them. Each
// server's certificate is verified in a handshake of its own: a TLS session is only taken
// up again with the server it was made with.
TEST_P(NetClientTrust, ExtraCasAddToTheSystemRootsOnEveryConnection)
{
    const TrustRow& row = GetParam();
    std::vector<std::unique_ptr<TestServer>> servers;
    for (int i = 0; i < 3; ++i) {
        servers.push_back(std::make_unique<TestServer>(row.peer));
        servers.back()->on("GET", "/t", answer(plain(200, "trusted")));
    }
    // Both variables are set before the manager is created and stay set for all three connections,
    // whether the client reads the files once or again.
    const ScopedEnvironment systemRoots("SSL_CERT_FILE", fileOf(row.systemRoots));
    const ScopedEnvironment extraCas("ZNTRANSFER_CA_FILE", fileOf(row.extraCas));
    ZnNetworkManager manager;
    ReplyCollector collector(manager);

    for (int i = 0; i < 3; ++i) {
        manager.request(makeRequest(servers.at(i)->url("/t")));
        // Each reply is awaited before the next request, so the order of the replies is the order
        // of the servers and index i can be used for both below.
        ASSERT_TRUE(collector.waitFor(i + 1));
    }

    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(collector.replies().at(i).getError(), row.expectedError) << "on connection " << i + 1;
        // Rows without a text of their own look for an empty string, which is contained in each
        // message, so the check says something only where a text is given.
        EXPECT_TRUE(collector.replies().at(i).getErrorString().contains(QLatin1String(row.expectedText)))
            << collector.replies().at(i).getErrorString().toStdString();
    }
}

// Extra CAs never replace the system's roots: with the test CA as system root and another
// certificate as extra, servers of both kinds are accepted. An extra file that is missing or holds
// no certificate adds nothing and leaves the rest as it was. A broken one is different and fails
// even a server that the system's roots would have accepted.
INSTANTIATE_TEST_SUITE_P(
    Trust, NetClientTrust,
    ::testing::Values(
        TrustRow{"SystemRootAlone", PemFile::TestCa, PemFile::None, TestServer::Tls::Trusted, 0},
        TrustRow{"SystemRootBesideAnExtraCa", PemFile::TestCa, PemFile::UntrustedCertificate,
                 TestServer::Tls::Trusted, 0},
        TrustRow{"ExtraCaBesideTheSystemRoots", PemFile::TestCa, PemFile::UntrustedCertificate,
                 TestServer::Tls::Untrusted, 0},
        TrustRow{"UnknownCaBesideBoth", PemFile::UntrustedCertificate, PemFile::UntrustedCertificate,
                 TestServer::Tls::Trusted, QNetworkReply::SslHandshakeFailedError},
        TrustRow{"ExtraFileWithoutCertificates", PemFile::None, PemFile::NoCertificate,
                 TestServer::Tls::Trusted, QNetworkReply::SslHandshakeFailedError},
        TrustRow{"SystemRootsReplacedWithoutTheTestCa", PemFile::UntrustedCertificate,
                 PemFile::None, TestServer::Tls::Trusted,
                 QNetworkReply::SslHandshakeFailedError},
        // Extra roots that cannot be read trust nothing rather than some of what was meant.
        TrustRow{"BrokenExtraFileTrustsNothing", PemFile::TestCa, PemFile::BrokenCertificate,
                 TestServer::Tls::Trusted, QNetworkReply::SslHandshakeFailedError,
                 "the trusted CA certificates cannot be read"},
        TrustRow{"MissingExtraFileLeavesTheSystemRoots", PemFile::TestCa, PemFile::Missing,
                 TestServer::Tls::Trusted, 0}),
    zntest::RowName());

// --- error numbers -------------------------------------------------------------------------

struct ErrorNumberRow
{
    const char* name;
    CURLcode result;
    int direct;        // the number the host sees
    // Connecting, an empty reply and a timeout move up by 100 when a proxy is in between: 1, 2 and
    // 4 become 101, 102 and 104. Most other results have the same number either way, as they do
    // not say which hop failed.
    int throughProxy;  // the same, for a transfer through a proxy
};

ZNTEST_PRINT_ROW_AS_ITS_NAME(ErrorNumberRow)

using NetClientErrorNumber = ::testing::TestWithParam<ErrorNumberRow>;

TEST_P(NetClientErrorNumber, LibcurlResultBecomesTheNumberHostsKnow)
{
    const ErrorNumberRow& row = GetParam();
    EXPECT_EQ(ZnNetworkError::fromCurl(row.result, false), row.direct);
    EXPECT_EQ(ZnNetworkError::fromCurl(row.result, true), row.throughProxy);
}

// The numbers are the values of QNetworkReply::NetworkError, written out as plain integers. A host
// compares against these integers, so the table holds even if the names were mixed up in the code.
// A result without a row of its own kind ends as 99, the unknown network error.
INSTANTIATE_TEST_SUITE_P(
    ErrorNumbers, NetClientErrorNumber,
    ::testing::Values(
        ErrorNumberRow{"Ok", CURLE_OK, 0, 0},
        ErrorNumberRow{"ConnectionRefused", CURLE_COULDNT_CONNECT, 1, 101},
        ErrorNumberRow{"NothingCameBack", CURLE_GOT_NOTHING, 2, 102},
        ErrorNumberRow{"ReceiveFailed", CURLE_RECV_ERROR, 2, 2},
        ErrorNumberRow{"SendFailed", CURLE_SEND_ERROR, 2, 2},
        ErrorNumberRow{"BodyCutShort", CURLE_PARTIAL_FILE, 2, 2},
        ErrorNumberRow{"HostNotFound", CURLE_COULDNT_RESOLVE_HOST, 3, 3},
        ErrorNumberRow{"ProxyNotFound", CURLE_COULDNT_RESOLVE_PROXY, 103, 103},
        ErrorNumberRow{"TimedOut", CURLE_OPERATION_TIMEDOUT, 4, 104},
        ErrorNumberRow{"Cancelled", CURLE_ABORTED_BY_CALLBACK, 5, 5},
        ErrorNumberRow{"TlsConnect", CURLE_SSL_CONNECT_ERROR, 6, 6},
        ErrorNumberRow{"PeerNotVerified", CURLE_PEER_FAILED_VERIFICATION, 6, 6},
        ErrorNumberRow{"CaFileUnusable", CURLE_SSL_CACERT_BADFILE, 6, 6},
        ErrorNumberRow{"UnsupportedProtocol", CURLE_UNSUPPORTED_PROTOCOL, 301, 301},
        ErrorNumberRow{"MalformedUrl", CURLE_URL_MALFORMAT, 302, 302},
        ErrorNumberRow{"ReplyTooLarge", CURLE_FILESIZE_EXCEEDED, 399, 399},
        ErrorNumberRow{"ReplyRefusedByTheClient", CURLE_WRITE_ERROR, 399, 399},
        ErrorNumberRow{"WeirdReply", CURLE_WEIRD_SERVER_REPLY, 399, 399},
        ErrorNumberRow{"ProxyHandshake", CURLE_PROXY, 199, 199},
        ErrorNumberRow{"OutOfMemory", CURLE_OUT_OF_MEMORY, 99, 99},
        ErrorNumberRow{"AnyOther", CURLE_LDAP_SEARCH_FAILED, 99, 99}),
    zntest::RowName());

TEST(NetClientErrorNumbers, RefusedTunnelIsTheProxysRefusal)
{
    // Only 407 gets a number of its own, 105, because the host can act on it by giving
    // credentials. 403 and 502 both count as a refused proxy connection.
    EXPECT_EQ(ZnNetworkError::fromTunnelStatus(403), 101);
    EXPECT_EQ(ZnNetworkError::fromTunnelStatus(502), 101);
    EXPECT_EQ(ZnNetworkError::fromTunnelStatus(407), 105);
}

// --- the request log ----------------------------------------------------------------------

// The lines of the request log while it lives; with on false the host leaves the log as it is
// by default.
class RequestLogLines
{
public:
    // Qt's message handler is a plain function without an object, so the lines are reached through
    // a static pointer. Only one of these objects may therefore exist at a time. The handler is in
    // place before the category is turned on, so no line gets past it.
    explicit RequestLogLines(bool on)
    {
        s_lines = &m_lines;
        m_previous = qInstallMessageHandler(collect);
        if (on)
            QLoggingCategory::setFilterRules(QStringLiteral("zntransfer.requests.info=true"));
    }
    ~RequestLogLines()
    {
        // An empty rule set puts the categories back to their defaults, and the former handler
        // takes over again. The pointer is cleared last, when collect() is no longer installed.
        QLoggingCategory::setFilterRules(QString());
        qInstallMessageHandler(m_previous);
        s_lines = nullptr;
    }

    // Returns a copy made under the lock, since the network thread may be adding a line at the
    // same time.
    QStringList lines() const
    {
        QMutexLocker lock(&s_mutex);
        return m_lines;
    }

private:
    static void collect(QtMsgType, const QMessageLogContext& context, const QString& message)
    {
        QMutexLocker lock(&s_mutex);
        // A message may come without a category, so that is tested before the comparison. Messages
        // of other categories are dropped while the object lives and do not reach the former
        // handler.
        if (s_lines && context.category && QByteArray(context.category) == "zntransfer.requests")
            s_lines->append(message);
    }

    static QMutex s_mutex;
    static QStringList* s_lines;
    QStringList m_lines;
    QtMessageHandler m_previous = nullptr;
};

QMutex RequestLogLines::s_mutex;
QStringList* RequestLogLines::s_lines = nullptr;

struct RequestLogRow
{
    const char* name;
    bool on;
    bool reachable;
    int status;
    // The line, with the time left out; empty: none.
    const char* line;
};
ZNTEST_PRINT_ROW_AS_ITS_NAME(RequestLogRow)

using NetClientRequestLog = zntest::TableTest<NetClient, RequestLogRow>;

// One line per request as it ends, of the method, path, status and time, and nothing the
// request carried besides: no query, no header.
TEST_P(NetClientRequestLog, EachRequestIsOneLineWithoutItsQueryOrHeaders)
{
    const RequestLogRow& row = GetParam();
    server.on("PUT", "/api/v5/a%20b", answer(plain(row.status, "x")));
    QTcpServer closed;
    ASSERT_TRUE(closed.listen(QHostAddress::LocalHost));
    // The port is taken from a listener that is then closed, so a connection to it is refused. The
    // request ends without a reply, and the line is expected to show status 0.
    const quint16 closedPort = closed.serverPort();
    closed.close();
    const QUrl url = row.reachable ? server.url("/api/v5/a%20b?key=query-secret")
                                   : QUrl(QStringLiteral("http://127.0.0.1:%1/api/v5/a%20b?key=query-secret").arg(closedPort));
    // The fixture's manager exists already, so this also shows that the log can be turned on while
    // a manager is running.
    const RequestLogLines log(row.on);
    const ZnNetworkReply reply = fetch(makeRequest(url, ZnNetworkRequest::Put,
                                                   {{QStringLiteral("Authorization"), QByteArray("header-secret")}}));
    EXPECT_EQ(reply.getHTTPStatusCode(), row.reachable ? row.status : 0);
    // The line is written by another thread and may come after the reply. With the log off there
    // is nothing to wait for, and the condition is true at once.
    ASSERT_TRUE(zntest::waitFor([&] { return !log.lines().isEmpty() || !row.on; }, waitMs));
    const QStringList lines = log.lines();
    if (!row.on) {
        EXPECT_EQ(lines, QStringList());
        return;
    }
    ASSERT_EQ(lines.size(), 1) << lines.join(QLatin1Char('\n')).toStdString();
    // The time differs from run to run, so it is split off: "PUT /api/v5/a%20b 200 12 ms" leaves
    // "PUT /api/v5/a%20b 200" for the comparison. The path keeps its percent encoding.
    const QRegularExpressionMatch match =
        QRegularExpression(QStringLiteral("^(.*) (\\d+) ms$")).match(lines.first());
    ASSERT_TRUE(match.hasMatch()) << lines.first().toStdString();
    EXPECT_EQ(match.captured(1), QLatin1String(row.line));
    // Both the query and the header of the request carry a value with "secret" in it, so one
    // search covers the two.
    EXPECT_FALSE(lines.first().contains(QLatin1String("secret")));
}

INSTANTIATE_TEST_SUITE_P(
    Requests, NetClientRequestLog,
    ::testing::Values(RequestLogRow{"offByDefault", false, true, 200, ""},
                      RequestLogRow{"answered", true, true, 200, "PUT /api/v5/a%20b 200"},
                      RequestLogRow{"refusedByTheService", true, true, 404, "PUT /api/v5/a%20b 404"},
                      RequestLogRow{"noReply", true, false, 0, "PUT /api/v5/a%20b 0"}),
    zntest::RowName());

#include "tst_netclient.moc"
