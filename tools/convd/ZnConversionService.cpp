#include "ZnConversionService.h"

#include "ZnFaultInjector.h"
#include "ZnHttpReply.h"
#include "ZnServerThreadPool.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QMutexLocker>
#include <QThread>

#include <httplib.h>

#include <cerrno>

#if defined(Q_OS_WIN)
#include <winsock2.h>
#else
#include <sys/socket.h>
#endif

namespace {

constexpr int startTimeoutMs = 5000;
constexpr size_t keepAliveRequests = 1000;
constexpr qint64 expiryIntervalMs = 100;

// When the current server thread's request began, for its log line.
thread_local QElapsedTimer requestTimer;

// The listening socket is the service's own: without SO_REUSEPORT a second service on the
// same port fails to bind instead of sharing it.
void listeningSocketOptions(socket_t socket)
{
    int yes = 1;
#if defined(Q_OS_WIN)
    setsockopt(socket, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&yes), sizeof(yes));
#else
    setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
#endif
}

// What a client sent, fit for one line of the log.
QString printable(const std::string& text)
{
    QString line = QString::fromStdString(text).left(256);
    for (QChar& c : line) {
        if (c.category() == QChar::Other_Control)
            c = QLatin1Char('?');
    }
    return line;
}

qint64 bodyBytes(const httplib::Response& response)
{
    return static_cast<qint64>(response.content_provider_ ? response.content_length_ : response.body.size());
}

} // namespace

ZnConversionService::ZnConversionService(const ZnServiceSettings& settings)
    : m_settings(settings)
    , m_log(settings.logToStderr)
    , m_directory(QDir(QDir::tempPath()).filePath(QStringLiteral("zn-convd-XXXXXX")))
    , m_quota(settings.storeCapacity)
    , m_documents(m_directory.path(), m_quota, settings.lifetimeMs)
    , m_uploads(m_documents, m_quota, {settings.blockSize, settings.maxOpenUploads, settings.uploadIdleMs})
    , m_jobs(m_quota, settings.lifetimeMs)
    , m_converter(settings)
    , m_signatureCheck(settings.accessKey, settings.secretKey)
    , m_connections(settings.maxConnectionsPerAddress)
    , m_gate(m_signatureCheck, m_uploads, m_connections)
    , m_uploadEndpoints(m_documents, m_uploads, m_quota, settings.cloudDirectory)
    , m_jobEndpoints(m_settings, m_documents, m_jobs, m_quota, m_converter, m_pool, m_log)
{
    m_pool.setMaxThreadCount(settings.conversionThreads);
    m_sinceExpiry.start();
}

ZnConversionService::~ZnConversionService()
{
    stop();
}

bool ZnConversionService::start(QString* error)
{
    if (!m_directory.isValid()) {
        *error = QStringLiteral("cannot create a private directory for documents: %1").arg(m_directory.errorString());
        return false;
    }
    if (m_settings.blockSize <= 0) {
        *error = QStringLiteral("the block size must be positive");
        return false;
    }
    if (m_settings.tlsCertificateFile.isEmpty() != m_settings.tlsKeyFile.isEmpty()) {
        *error = QStringLiteral("HTTPS needs both a certificate and its key");
        return false;
    }
    if (!createServer(error) || !bind(error))
        return false;
    addRoutes();
    m_listener = std::thread([this] { m_server->listen_after_bind(); });
    const QDeadlineTimer deadline(startTimeoutMs);
    while (!m_server->is_running() && !deadline.hasExpired())
        QThread::msleep(1);
    if (m_server->is_running())
        return true;
    *error = QStringLiteral("the HTTP server did not start");
    stop();
    return false;
}

// Jobs are cancelled first: that also answers every held query, so the server's threads
// are free to end.
void ZnConversionService::stop()
{
    m_stopping = true;
    m_jobs.cancelAll();
    if (m_server)
        m_server->stop();
    if (m_listener.joinable())
        m_listener.join();
    m_pool.waitForDone();
}

void ZnConversionService::addFault(const ZnFault& fault)
{
    m_faults.add(fault);
}

quint16 ZnConversionService::port() const
{
    return m_port;
}

QString ZnConversionService::url() const
{
    const QString host = m_settings.listenAddress.contains(QLatin1Char(':'))
                             ? QStringLiteral("[%1]").arg(m_settings.listenAddress)
                             : m_settings.listenAddress;
    return QStringLiteral("%1://%2:%3").arg(usesTls() ? QStringLiteral("https") : QStringLiteral("http"), host).arg(m_port);
}

bool ZnConversionService::createServer(QString* error)
{
    if (usesTls()) {
        auto server = std::make_unique<httplib::SSLServer>(QFile::encodeName(m_settings.tlsCertificateFile).constData(),
                                                           QFile::encodeName(m_settings.tlsKeyFile).constData());
        if (!server->is_valid()) {
            *error = QStringLiteral("the TLS certificate or key cannot be used");
            return false;
        }
        m_server = std::move(server);
    } else {
        m_server = std::make_unique<httplib::Server>();
    }
    const size_t threads = static_cast<size_t>(m_settings.serverThreads);
    m_server->new_task_queue = [this, threads] { return new ZnServerThreadPool(threads, m_connections); };
    m_server->set_keep_alive_max_count(keepAliveRequests);
    m_server->set_keep_alive_timeout(m_settings.keepAliveSeconds);
    m_server->set_socket_options([this](socket_t socket) {
        listeningSocketOptions(socket);
        m_listeningSocket = static_cast<qintptr>(socket);
    });
    // Headers and body leave in separate writes: without this, Nagle holds every reply's
    // body back until the client's delayed acknowledgement, some 40 ms per request.
    m_server->set_tcp_nodelay(true);
    // The gate has checked every length already; this is the library's own last word.
    m_server->set_payload_max_length(static_cast<size_t>(m_settings.blockSize) + ZnRequestGate::maxSmallBody);

    const auto gate = [this](const httplib::Request& request, httplib::Response& response) {
        if (m_stopping) {
            ZnHttpReply::finalFailure(request, response, 503, QStringLiteral("the service is stopping"));
            return false;
        }
        return m_gate.admit(request, response);
    };
    m_server->set_pre_routing_handler([this, gate](const httplib::Request& request, httplib::Response& response) {
        requestTimer.start();
        expireNowAndThen();
        return gate(request, response) ? httplib::Server::HandlerResponse::Unhandled
                                       : httplib::Server::HandlerResponse::Handled;
    });
    // A client that waits for "100 Continue" learns of a refusal before it sends the body.
    m_server->set_expect_100_continue_handler([gate](const httplib::Request& request, httplib::Response& response) {
        return gate(request, response) ? 100 : response.status;
    });
    m_server->set_logger([this](const httplib::Request& request, const httplib::Response& response) {
        logRequest(request, response);
    });
    return true;
}

bool ZnConversionService::bind(QString* error)
{
    const std::string address = m_settings.listenAddress.toStdString();
    errno = 0;
    const int port = m_settings.port == 0 ? m_server->bind_to_any_port(address)
                                          : (m_server->bind_to_port(address, m_settings.port) ? m_settings.port : -1);
    if (port <= 0) {
        const QString reason = errno == EADDRINUSE ? QStringLiteral(": address already in use") : QString();
        *error = QStringLiteral("cannot listen on %1 port %2%3").arg(m_settings.listenAddress).arg(m_settings.port).arg(reason);
        return false;
    }
    // The library listens with a backlog of five: a burst of clients connecting at once
    // overflowed it, and each connection attempt the kernel dropped was retried a second
    // later. Listening again only widens the queue.
    ::listen(static_cast<socket_t>(m_listeningSocket), SOMAXCONN);
    m_port = static_cast<quint16>(port);
    return true;
}

void ZnConversionService::addRoutes()
{
    using Upload = ZnUploadEndpoints;
    using Job = ZnJobEndpoints;
    const auto upload = [this](void (Upload::*handler)(const httplib::Request&, httplib::Response&) const) {
        return [this, handler](const httplib::Request& request, httplib::Response& response) {
            (m_uploadEndpoints.*handler)(request, response);
        };
    };
    const auto job = [this](void (Job::*handler)(const httplib::Request&, httplib::Response&) const) {
        return [this, handler](const httplib::Request& request, httplib::Response& response) {
            (m_jobEndpoints.*handler)(request, response);
        };
    };
    using Body = ZnRequestGate::Body;
    addRoute("PUT", "/api/v5/upload", Body::Small, QStringLiteral("upload"), upload(&Upload::start));
    addRoute("POST", R"(/api/v5/upload/([^/]+))", Body::Block, QStringLiteral("block"), upload(&Upload::block));
    addRoute("PUT", R"(/api/v5/upload/([^/]+))", Body::Small, QStringLiteral("end"), upload(&Upload::end));
    addRoute("DELETE", R"(/api/v5/upload/([^/]+))", Body::Small, QStringLiteral("abort"), upload(&Upload::cancel));
    addRoute("POST", "/api/v5/divedu/upload", Body::Small, QStringLiteral("cloud"), upload(&Upload::startFromCloud));
    addRoute("POST", R"(/api/v5/commit/([^/]+))", Body::Small, QStringLiteral("commit"), job(&Job::commit));
    addRoute("GET", R"(/api/v5/query/([^/]+))", Body::Small, QStringLiteral("query"), job(&Job::query));
    addRoute("GET", R"(/api/v5/download/([^/]+)/([^/]+))", Body::Small, QStringLiteral("download"),
             job(&Job::download));
    addRoute("DELETE", R"(/api/v5/cancel/([^/]+))", Body::Small, QStringLiteral("cancel"), job(&Job::cancel));
}

// Registers the route with the gate and with the server, the handler wrapped in whatever
// fault the plan holds for its kind.
void ZnConversionService::addRoute(const char* method, const char* pattern, ZnRequestGate::Body body,
                                   const QString& kind, Handler handler)
{
    m_gate.addRoute(method, pattern, body);
    Handler faulty = [this, kind, handler](const httplib::Request& request, httplib::Response& response) {
        const std::optional<ZnFault> fault = m_faults.next(kind);
        if (fault)
            ZnFaultInjector::beforeHandler(*fault, const_cast<httplib::Request&>(request));
        handler(request, response);
        if (fault)
            ZnFaultInjector::afterHandler(*fault, response);
    };
    const std::string verb(method);
    if (verb == "GET")
        m_server->Get(pattern, faulty);
    else if (verb == "POST")
        m_server->Post(pattern, faulty);
    else if (verb == "PUT")
        m_server->Put(pattern, faulty);
    else
        m_server->Delete(pattern, faulty);
}

// Expiry runs on the requests' threads, at most once per interval: without requests nothing
// new is stored either.
void ZnConversionService::expireNowAndThen()
{
    if (!m_expiryMutex.tryLock())
        return;
    if (m_sinceExpiry.elapsed() >= expiryIntervalMs) {
        m_sinceExpiry.restart();
        m_uploads.expire();
        m_jobs.expire();
        m_documents.expire();
    }
    m_expiryMutex.unlock();
}

// Method, path, status, bytes in and out, time: never a header, so never a signature.
void ZnConversionService::logRequest(const httplib::Request& request, const httplib::Response& response) const
{
    const qint64 elapsedMs = requestTimer.isValid() ? requestTimer.elapsed() : 0;
    requestTimer.invalidate();
    if (!m_log.enabled())
        return;
    m_log.write(QStringLiteral("%1 %2 %3 in %4 B out %5 B %6 ms")
                    .arg(printable(request.method), printable(request.path))
                    .arg(response.status)
                    .arg(static_cast<qint64>(request.body.size()))
                    .arg(bodyBytes(response))
                    .arg(elapsedMs));
}

bool ZnConversionService::usesTls() const
{
    return !m_settings.tlsCertificateFile.isEmpty() && !m_settings.tlsKeyFile.isEmpty();
}
