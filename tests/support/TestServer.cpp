#include "support/TestServer.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QJsonDocument>
#include <QRegularExpression>

#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace zntest {

namespace {

// Idle keep-alive connections hold a worker each; a large pool keeps many clients going.
constexpr size_t workerThreads = 32;
// An idle keep-alive connection delays the server's stop by up to this long.
constexpr time_t keepAliveSeconds = 1;
constexpr int startTimeoutMs = 5000;
constexpr int longestDelayMs = 60000;
// Matches every path, newlines from percent-decoding included; routes are matched here.
const char* const anyPath = "[\\s\\S]*";

QByteArray toBytes(const std::string& text)
{
    return QByteArray(text.data(), static_cast<int>(text.size()));
}

std::string toStd(const QByteArray& bytes)
{
    return std::string(bytes.constData(), static_cast<size_t>(bytes.size()));
}

// The library files the connection's addresses among the request headers, each after the
// ones of the same name that came on the wire.
void dropLibraryHeaders(RawHeaders& headers)
{
    for (const char* name : {"REMOTE_ADDR", "REMOTE_PORT", "LOCAL_ADDR", "LOCAL_PORT"}) {
        for (int i = headers.size() - 1; i >= 0; --i) {
            if (qstricmp(headers.at(i).first.constData(), name) == 0) {
                headers.removeAt(i);
                break;
            }
        }
    }
}

// Left to itself, the library reads a body up to the end of the connection when the
// request announces no length; such a request has no body.
QByteArray readBody(const httplib::Request& req, const httplib::ContentReader& reader)
{
    QByteArray body;
    if (req.has_header("Content-Length") || req.has_header("Transfer-Encoding")) {
        reader([&body](const char* data, size_t length) {
            body.append(data, static_cast<int>(length));
            return true;
        });
    }
    return body;
}

RecordedRequest recordOf(const httplib::Request& req, const QByteArray& body)
{
    RecordedRequest request;
    request.method = toBytes(req.method);
    // The target is the request line's text; the library's path is percent-decoded.
    const QByteArray target = toBytes(req.target);
    const int queryStart = target.indexOf('?');
    request.path = queryStart < 0 ? target : target.left(queryStart);
    if (queryStart >= 0)
        request.query = target.mid(queryStart + 1);
    for (const auto& header : req.headers)
        request.headers.append({toBytes(header.first), toBytes(header.second)});
    dropLibraryHeaders(request.headers);
    request.body = body;
    return request;
}

// After the handler returns, the library would slice the body to a requested "Range" and
// compress it for an "Accept-Encoding" that allows it. A scripted body goes out as
// scripted, so both are taken out of the request once it has been recorded. The request
// object is the library's own non-const one, handed to handlers as const.
void keepBodyAsScripted(const httplib::Request& req)
{
    auto& request = const_cast<httplib::Request&>(req);
    request.ranges.clear();
    request.headers.erase("Accept-Encoding");
}

// The library writes "Content-Length" from the body it sends; a second one would leave
// the client to choose.
void writeHead(const ScriptedResponse& reply, httplib::Response& res)
{
    res.status = reply.status;
    for (const auto& header : reply.headers) {
        if (qstricmp(header.first.constData(), "Content-Length") != 0)
            res.set_header(toStd(header.first), toStd(header.second));
    }
}

constexpr size_t streamedPieceSize = 64 * 1024;

// Each piece is made when the connection can take it; a client that goes away, or the cut,
// ends the body and closes the connection.
void writeStreamedReply(const ScriptedResponse& reply, httplib::Response& res)
{
    writeHead(reply, res);
    const std::shared_ptr<const StreamedBody> body = reply.streamed;
    const auto writePiece = [body](size_t offset, size_t maxLength, httplib::DataSink& sink) {
        if (body->cutAfter >= 0 && qint64(offset) >= body->cutAfter)
            return false;
        const QByteArray piece = body->bytesAt(qint64(offset), qint64(maxLength));
        return !piece.isEmpty() && sink.write(piece.constData(), size_t(piece.size()));
    };
    const std::string type = toStd(reply.contentType);
    if (body->length < 0) {
        res.set_chunked_content_provider(type, [writePiece](size_t offset, httplib::DataSink& sink) {
            return writePiece(offset, streamedPieceSize, sink);
        });
        return;
    }
    res.set_content_provider(size_t(body->length), type,
                             [writePiece](size_t offset, size_t length, httplib::DataSink& sink) {
                                 return writePiece(offset, std::min(length, streamedPieceSize), sink);
                             });
}

void writeReply(const ScriptedResponse& reply, httplib::Response& res)
{
    if (reply.streamed)
        return writeStreamedReply(reply, res);
    writeHead(reply, res);
    res.body = toStd(reply.body);
    if (!reply.contentType.isEmpty())
        res.set_header("Content-Type", toStd(reply.contentType));
}

// A handler cannot close its connection. A body that fails to be produced does it: the
// status line and the headers go out announcing a body, and the connection closes before
// its first byte.
void writeDroppedReply(const ScriptedResponse& reply, httplib::Response& res)
{
    writeHead(reply, res);
    const size_t announcedLength = std::max<size_t>(1, static_cast<size_t>(reply.body.size()));
    res.set_content_provider(announcedLength, toStd(reply.contentType),
                             [](size_t, size_t, httplib::DataSink&) { return false; });
}

std::unique_ptr<httplib::Server> makeServer(TestServer::Tls tls)
{
    switch (tls) {
    case TestServer::Tls::None:
        return std::make_unique<httplib::Server>();
    case TestServer::Tls::Trusted:
        return std::make_unique<httplib::SSLServer>(ZN_TEST_TRUSTED_CERT, ZN_TEST_TRUSTED_KEY);
    case TestServer::Tls::Untrusted:
        return std::make_unique<httplib::SSLServer>(ZN_TEST_UNTRUSTED_CERT,
                                                    ZN_TEST_UNTRUSTED_KEY);
    }
    return nullptr;
}

struct Route
{
    QByteArray method;
    QRegularExpression path;
    Handler handler;
};

} // namespace

QByteArray RecordedRequest::header(const QByteArray& name) const
{
    for (const auto& header : headers) {
        if (qstricmp(header.first.constData(), name.constData()) == 0)
            return header.second;
    }
    return QByteArray();
}

bool RecordedRequest::hasHeader(const QByteArray& name) const
{
    return std::any_of(headers.cbegin(), headers.cend(), [&name](const auto& header) {
        return qstricmp(header.first.constData(), name.constData()) == 0;
    });
}

ScriptedResponse ScriptedResponse::json(const QJsonObject& object, int status)
{
    ScriptedResponse reply;
    reply.status = status;
    reply.body = QJsonDocument(object).toJson(QJsonDocument::Compact);
    return reply;
}

std::shared_ptr<const StreamedBody> StreamedBody::repeated(char byte, qint64 length)
{
    auto body = std::make_shared<StreamedBody>();
    body->length = length;
    body->bytesAt = [byte](qint64, qint64 maxLength) { return QByteArray(int(maxLength), byte); };
    return body;
}

ScriptedResponse ScriptedResponse::partial(const QByteArray& bytes, qint64 first, qint64 total)
{
    ScriptedResponse reply;
    reply.status = 206;
    reply.body = bytes;
    reply.contentType = "application/octet-stream";
    reply.headers.append({"Content-Range", QByteArray("bytes ") + QByteArray::number(first) + '-'
                                               + QByteArray::number(first + bytes.size() - 1) + '/'
                                               + QByteArray::number(total)});
    return reply;
}

struct TestServer::Private
{
    // Set up in the constructor, read-only while the server runs.
    Tls tls = Tls::None;
    QString host;
    std::unique_ptr<httplib::Server> server;
    int port = 0;
    std::thread listener;
    std::atomic<bool> listenerEnded{false};

    // Shared between the test's thread and the server's threads, under mutex.
    mutable std::mutex mutex;
    mutable std::condition_variable changed;  // a request came in, or the server stops
    QList<Route> routes;
    Interceptor interceptor;
    QList<RecordedRequest> recorded;
    bool stopping = false;

    void start();
    void stop();
    void answer(const httplib::Request& req, httplib::Response& res, const QByteArray& body);
    Handler recordAndRoute(const RecordedRequest& request);
    bool waitOut(int delayMs) const;
};

void TestServer::Private::start()
{
    server->new_task_queue = [] { return new httplib::ThreadPool(workerThreads); };
    server->set_keep_alive_timeout(keepAliveSeconds);
    // Headers and body leave in separate writes: without this, Nagle holds the body back
    // until the client's delayed acknowledgement, some 40 ms per reply.
    server->set_tcp_nodelay(true);
    const auto withoutBody = [this](const httplib::Request& req, httplib::Response& res) {
        answer(req, res, QByteArray());
    };
    const auto withBody = [this](const httplib::Request& req, httplib::Response& res,
                                 const httplib::ContentReader& reader) {
        answer(req, res, readBody(req, reader));
    };
    server->Get(anyPath, withoutBody);
    server->Options(anyPath, withoutBody);
    server->Post(anyPath, withBody);
    server->Put(anyPath, withBody);
    server->Patch(anyPath, withBody);
    server->Delete(anyPath, withBody);

    port = server->bind_to_any_port(host.toStdString());
    if (port <= 0) {
        ADD_FAILURE() << "test server: cannot bind a loopback port";
        return;
    }
    listener = std::thread([this] {
        server->listen_after_bind();
        listenerEnded = true;
    });
    const QDeadlineTimer deadline(startTimeoutMs);
    while (!server->is_running() && !deadline.hasExpired())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (!server->is_running())
        ADD_FAILURE() << "test server: not listening after " << startTimeoutMs << " ms";
}

void TestServer::Private::stop()
{
    {
        std::lock_guard<std::mutex> lock(mutex);
        stopping = true;
    }
    changed.notify_all();
    if (!listener.joinable())
        return;
    // stop() is ignored until the listen loop runs.
    while (!server->is_running() && !listenerEnded)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    server->stop();
    listener.join();
}

// Runs on a server thread.
void TestServer::Private::answer(const httplib::Request& req, httplib::Response& res,
                                 const QByteArray& body)
{
    const RecordedRequest request = recordOf(req, body);
    keepBodyAsScripted(req);
    const Handler handler = recordAndRoute(request);
    const Handler routed = [handler](const RecordedRequest& r) {
        if (handler)
            return handler(r);
        ScriptedResponse none;
        none.status = 404;
        none.contentType.clear();
        return none;
    };
    Interceptor interceptor;
    {
        std::lock_guard<std::mutex> lock(mutex);
        interceptor = this->interceptor;
    }
    const ScriptedResponse reply = interceptor ? interceptor(request, routed) : routed(request);
    if (!waitOut(reply.delayMs) || reply.dropConnection)
        writeDroppedReply(reply, res);
    else
        writeReply(reply, res);
}

Handler TestServer::Private::recordAndRoute(const RecordedRequest& request)
{
    Handler handler;
    {
        std::lock_guard<std::mutex> lock(mutex);
        recorded.append(request);
        const QString path = QString::fromLatin1(request.path);
        for (const Route& route : qAsConst(routes)) {
            if (route.method == request.method && route.path.match(path).hasMatch()) {
                handler = route.handler;
                break;
            }
        }
    }
    changed.notify_all();
    return handler;
}

// False when the server stops before the delay is over.
bool TestServer::Private::waitOut(int delayMs) const
{
    const auto delay = std::chrono::milliseconds(qBound(0, delayMs, longestDelayMs));
    std::unique_lock<std::mutex> lock(mutex);
    return !changed.wait_for(lock, delay, [this] { return stopping; });
}

TestServer::TestServer(Tls tls, Loopback loopback)
    : d(std::make_unique<Private>())
{
    d->tls = tls;
    d->host = loopback == Loopback::IPv6 ? QStringLiteral("::1") : QStringLiteral("127.0.0.1");
    d->server = makeServer(tls);
    if (!d->server->is_valid()) {
        ADD_FAILURE() << "test server: cannot load its certificate";
        return;
    }
    d->start();
}

TestServer::~TestServer()
{
    d->stop();
}

quint16 TestServer::port() const
{
    return static_cast<quint16>(d->port);
}

QString TestServer::scheme() const
{
    return d->tls == Tls::None ? QStringLiteral("http") : QStringLiteral("https");
}

QString TestServer::host() const
{
    return d->host;
}

QUrl TestServer::url(const QString& pathAndQuery) const
{
    const QString authorityHost = d->host.contains(QLatin1Char(':'))
                                      ? QLatin1Char('[') + d->host + QLatin1Char(']')
                                      : d->host;
    return QUrl(QStringLiteral("%1://%2:%3%4")
                    .arg(scheme(), authorityHost, QString::number(port()), pathAndQuery));
}

void TestServer::on(const QByteArray& method, const QString& pathPattern, Handler handler)
{
    Route route{method, QRegularExpression(QRegularExpression::anchoredPattern(pathPattern)),
                std::move(handler)};
    std::lock_guard<std::mutex> lock(d->mutex);
    d->routes.append(std::move(route));
}

void TestServer::onSequence(const QByteArray& method, const QString& pathPattern,
                            QList<ScriptedResponse> replies)
{
    if (replies.isEmpty())
        return;
    auto next = std::make_shared<std::atomic<int>>(0);
    on(method, pathPattern, [replies = std::move(replies), next](const RecordedRequest&) {
        return replies.at(std::min(next->fetch_add(1), replies.size() - 1));
    });
}

void TestServer::intercept(Interceptor interceptor)
{
    std::lock_guard<std::mutex> lock(d->mutex);
    d->interceptor = std::move(interceptor);
}

QList<RecordedRequest> TestServer::requests() const
{
    std::lock_guard<std::mutex> lock(d->mutex);
    return d->recorded;
}

int TestServer::requestCount() const
{
    std::lock_guard<std::mutex> lock(d->mutex);
    return d->recorded.size();
}

bool TestServer::waitForRequests(int count, int timeoutMs) const
{
    const QDeadlineTimer deadline(timeoutMs);
    const auto pollInterval = std::chrono::milliseconds(5);
    for (;;) {
        QCoreApplication::processEvents();
        std::unique_lock<std::mutex> lock(d->mutex);
        if (d->recorded.size() >= count)
            return true;
        if (deadline.hasExpired())
            return false;
        d->changed.wait_for(lock, pollInterval);
    }
}

void TestServer::clearRequests()
{
    std::lock_guard<std::mutex> lock(d->mutex);
    d->recorded.clear();
}

QString TestServer::caFile()
{
    return QStringLiteral(ZN_TEST_CA_FILE);
}

QString TestServer::untrustedCertificateFile()
{
    return QStringLiteral(ZN_TEST_UNTRUSTED_CERT);
}

} // namespace zntest
