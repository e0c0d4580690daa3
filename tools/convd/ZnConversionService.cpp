/*
 * Joins the stores, the converter, the endpoints and the HTTP server into one service. A request
 * passes admit, which also triggers expiry, and then handle, which looks up its route and runs the
 * endpoint, with a fault around it if one is planned. Conversions and cloud copies run on two
 * thread pools and wake the server when there is news for a held request. The listeners that do so
 * hold a plain pointer to the server, so start and stop must set and clear them in step with its
 * life.
 */
#include "ZnConversionService.h"

#include "ZnFaultInjector.h"
#include "ZnHttpReply.h"
#include "ZnHttpRequest.h"
#include "ZnHttpResponse.h"
#include "ZnHttpServer.h"

#include <QDir>
#include <QFile>
#include <QMutexLocker>

namespace {

// Copies have a pool of their own, so a slow one does not take a thread from the conversions.
constexpr int copyThreads = 2;
constexpr qint64 expiryIntervalMs = 100;
// Connections one address may hold beyond its bound, to be told so with a 503, before the
// server closes any more of them at once.
constexpr int connectionsToRefuse = 16;

// What a client sent, fit for one line of the log.
QString printable(const QString& text)
{
    // Cuts to 256 characters and then replaces control characters, so "a", a line break and "b"
    // become "a?b" and a path cannot start a log line of its own.
    QString line = text.left(256);
    for (QChar& c : line) {
        if (c.category() == QChar::Other_Control)
            c = QLatin1Char('?');
    }
    return line;
}

// A file that cannot be opened and an empty one both give an empty array; createServer treats the
// two alike.
QByteArray readAll(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

} // namespace

// Members take references to one another, so their declaration order matters. An address's share
// of open uploads is rounded down but is at least one: 10 percent of 5 uploads would be 0 and
// becomes 1.
ZnConversionService::ZnConversionService(const ZnServiceSettings& settings)
    : m_settings(settings)
    , m_log(settings.logToStderr)
    , m_directory(QDir(QDir::tempPath()).filePath(QStringLiteral("zn-convd-XXXXXX")))
    , m_quota(settings.storeCapacity, settings.addressStoreSharePercent)
    , m_documents(m_directory.path(), m_quota, settings.lifetimeMs)
    , m_uploads(m_documents, m_quota,
                {settings.blockSize, settings.maxOpenUploads,
                 qMax(1, settings.maxOpenUploads * settings.addressUploadSharePercent / 100), settings.uploadIdleMs})
    , m_jobs(m_quota, settings.lifetimeMs, settings.maxRunningJobs, m_directory.path())
    , m_converter(settings)
    , m_signatureCheck(settings.accessKey, settings.secretKey)
    , m_connections(settings.maxConnectionsPerAddress)
    , m_gate(m_signatureCheck, m_uploads)
    , m_uploadEndpoints(m_documents, m_uploads, m_quota, settings.cloudDirectory, m_copies,
                        [this] {
                            // The endpoints are built before there is a server; m_server stays
                            // null until start creates it.
                            if (m_server)
                                m_server->wake();
                        })
    , m_jobEndpoints(m_settings, m_documents, m_jobs, m_quota, m_converter, m_pool, m_log)
{
    m_pool.setMaxThreadCount(settings.conversionThreads);
    m_copies.setMaxThreadCount(copyThreads);
    // expireNowAndThen reads this clock from the first request on, and its elapsed time means
    // nothing until it is started.
    m_sinceExpiry.start();
    addRoutes();
}

ZnConversionService::~ZnConversionService()
{
    // Also runs after an explicit stop, so each step there must bear being repeated. It leaves no
    // pool thread using members when their destruction begins.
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
    // Exactly one of the two being set is an error; neither set means plain HTTP.
    if (m_settings.tlsCertificateFile.isEmpty() != m_settings.tlsKeyFile.isEmpty()) {
        *error = QStringLiteral("HTTPS needs both a certificate and its key");
        return false;
    }
    if (!createServer(error))
        return false;
    // Both listeners are in place before the server accepts anything, so no job end or block goes
    // unannounced.
    m_jobs.setEndListener([server = m_server.get()] { server->wake(); });
    m_uploads.setBlockListener([server = m_server.get()] { server->wake(); });
    if (m_server->start(error))
        return true;
    // The listeners hold the raw server pointer and must go before reset frees it. m_stopping is
    // untouched, so start may be tried again.
    m_jobs.setEndListener({});
    m_uploads.setBlockListener({});
    m_server.reset();
    return false;
}

// Jobs are cancelled first: every held query is then answered as cancelled.
void ZnConversionService::stop()
{
    // Nothing sets this back to false: once stopped, this object answers every later request with
    // 503, even if it is started again.
    m_stopping = true;
    m_jobs.cancelAll();
    if (m_server)
        m_server->stop();
    // Cleared before the waits below, so jobs that are still ending no longer wake a stopped
    // server.
    m_jobs.setEndListener({});
    m_uploads.setBlockListener({});
    m_pool.waitForDone();
    m_copies.waitForDone();
}

void ZnConversionService::addFault(const ZnFault& fault)
{
    m_faults.add(fault);
}

quint16 ZnConversionService::port() const
{
    return m_server ? m_server->port() : 0;
}

QString ZnConversionService::url() const
{
    const QString host = m_settings.listenAddress.contains(QLatin1Char(':'))
                             ? QStringLiteral("[%1]").arg(m_settings.listenAddress)
                             : m_settings.listenAddress;
    return QStringLiteral("%1://%2:%3").arg(usesTls() ? QStringLiteral("https") : QStringLiteral("http"), host).arg(port());
}

bool ZnConversionService::createServer(QString* error)
{
    ZnHttpServer::Settings server;
    server.address = m_settings.listenAddress;
    server.port = m_settings.port;
    if (usesTls()) {
        server.tlsCertificate = readAll(m_settings.tlsCertificateFile);
        server.tlsKey = readAll(m_settings.tlsKeyFile);
        if (server.tlsCertificate.isEmpty() || server.tlsKey.isEmpty()) {
            *error = QStringLiteral("the TLS certificate or key cannot be used");
            return false;
        }
    }
    server.idleSeconds = m_settings.keepAliveSeconds;
    server.headerTimeoutMs = m_settings.headerTimeoutMs;
    server.maxConnections = static_cast<unsigned>(m_settings.maxConnections);
    // With a bound of 8 the limiter reports the 9th to 24th connection of an address as too many,
    // while the server's own bound is 24.
    server.maxConnectionsPerAddress = static_cast<unsigned>(m_settings.maxConnectionsPerAddress + connectionsToRefuse);
    server.maxHeld = m_settings.maxHeldQueries;

    ZnHttpServer::Handlers handlers;
    handlers.connectionOpened = [this](const QString& address) { return m_connections.connectionOpened(address); };
    handlers.connectionClosed = [this](const QString& address) { m_connections.connectionClosed(address); };
    handlers.admit = [this](ZnHttpRequest& request, ZnHttpResponse& response) { return admit(request, response); };
    handlers.handle = [this](ZnHttpRequest& request, ZnHttpResponse& response) { handle(request, response); };
    handlers.abandoned = [this](const ZnHttpRequest& request) { m_gate.abandon(request); };
    handlers.answered = [this](const ZnHttpRequest& request, const ZnHttpResponse& response, qint64 elapsedMs) {
        logRequest(request, response, elapsedMs);
    };
    m_server = std::make_unique<ZnHttpServer>(server, handlers);
    return true;
}

void ZnConversionService::addRoutes()
{
    using Upload = ZnUploadEndpoints;
    using Job = ZnJobEndpoints;
    // Binds a member function of the endpoints to this service, giving the plain callable that a
    // Route stores; the job lambda below does the same.
    const auto upload = [this](void (Upload::*handler)(const ZnHttpRequest&, ZnHttpResponse&) const) {
        return [this, handler](const ZnHttpRequest& request, ZnHttpResponse& response) {
            (m_uploadEndpoints.*handler)(request, response);
        };
    };
    const auto job = [this](void (Job::*handler)(const ZnHttpRequest&, ZnHttpResponse&) const) {
        return [this, handler](const ZnHttpRequest& request, ZnHttpResponse& response) {
            (m_jobEndpoints.*handler)(request, response);
        };
    };
    using Body = ZnRequestGate::Body;
    // The method tells block, end and abort apart, as they share one path pattern. Only the block
    // route has Body::Block. The short names are the kinds by which m_faults is asked for a fault.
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

void ZnConversionService::addRoute(const char* method, const char* pattern, ZnRequestGate::Body body,
                                   const QString& kind, Handler handler)
{
    // The gate and m_routes must grow together: handle uses the gate's route index as a position
    // in m_routes, so a route added to one alone would shift every later handler.
    m_gate.addRoute(method, pattern, body);
    m_routes.push_back({kind, std::move(handler)});
}

bool ZnConversionService::admit(ZnHttpRequest& request, ZnHttpResponse& response)
{
    expireNowAndThen();
    if (m_stopping) {
        ZnHttpReply::finalFailure(response, 503, QStringLiteral("the service is stopping"));
        return false;
    }
    return m_gate.admit(request, response);
}

// Runs the route's handler, wrapped in whatever fault the plan holds for its kind. A
// request's fault is chosen once, however often the request is held and handled again.
void ZnConversionService::handle(ZnHttpRequest& request, ZnHttpResponse& response)
{
    // The index is not checked, so only a request that matched a route may get here.
    const Route& route = m_routes[static_cast<size_t>(request.route)];
    if (!request.faultChosen) {
        request.faultChosen = true;
        request.fault = m_faults.next(route.kind);
        // If the fault delays the request, the handler has not run yet. When the request is
        // handled again faultChosen is set, so this block is skipped and the handler runs.
        if (request.fault && ZnFaultInjector::delays(*request.fault, response))
            return;
    }
    if (request.fault)
        ZnFaultInjector::beforeHandler(*request.fault, request);
    route.handler(request, response);
    if (!request.fault)
        return;
    // An answer that is ready meets the fault at once. One held without a finish function is left
    // alone, since the fault stays in the request for the next time it is handled.
    if (!response.hold)
        return ZnFaultInjector::afterHandler(*request.fault, response);
    // The answer of work done elsewhere meets the fault when it is written.
    if (response.hold->finish) {
        // The wrapper may run long after this call returns, so it owns copies of the fault and of
        // the earlier finish function.
        const ZnFault fault = *request.fault;
        response.hold->finish = [finish = response.hold->finish, fault](ZnHttpResponse& answer) {
            finish(answer);
            ZnFaultInjector::afterHandler(fault, answer);
        };
    }
}

// Expiry runs on the server's loop, at most once per interval: without requests nothing
// new is stored either.
void ZnConversionService::expireNowAndThen()
{
    // If another thread is already expiring, this one moves on rather than hold up its request.
    if (!m_expiryMutex.tryLock())
        return;
    // A request 40 ms after the last expiry does nothing here; one after 120 ms restarts the clock
    // and clears all three stores.
    if (m_sinceExpiry.elapsed() >= expiryIntervalMs) {
        m_sinceExpiry.restart();
        m_uploads.expire();
        m_jobs.expire();
        m_documents.expire();
    }
    m_expiryMutex.unlock();
}

// Method, path, status, bytes in and out, time: never a header, so never a signature.
void ZnConversionService::logRequest(const ZnHttpRequest& request, const ZnHttpResponse& response,
                                     qint64 elapsedMs) const
{
    // Spares building the line when nothing would be written.
    if (!m_log.enabled())
        return;
    m_log.write(QStringLiteral("%1 %2 %3 in %4 B out %5 B %6 ms%7")
                    .arg(printable(QString::fromLatin1(request.method)), printable(request.path))
                    .arg(response.status)
                    .arg(request.body.size())
                    .arg(response.bodyLength())
                    .arg(elapsedMs)
                    .arg(response.hangUp ? QStringLiteral(", hung up before the reply") : QString()));
}

bool ZnConversionService::usesTls() const
{
    // After start has refused a lone certificate or key, this means both are set or neither is.
    return !m_settings.tlsCertificateFile.isEmpty() && !m_settings.tlsKeyFile.isEmpty();
}
