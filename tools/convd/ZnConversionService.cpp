#include "ZnConversionService.h"

#include "ZnHttpReply.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QThread>

#include <httplib.h>

namespace {
constexpr int serverThreads = 32;
constexpr int conversionThreads = 4;
constexpr int startTimeoutMs = 5000;
constexpr size_t keepAliveRequests = 1000;
// Commits and other small bodies fit in this much beside the largest block.
constexpr size_t bodyAllowance = 1024 * 1024;
}

ZnConversionService::ZnConversionService(const ZnServiceSettings& settings)
    : m_settings(settings)
    , m_log(settings.logToStderr)
    , m_directory(QDir(QDir::tempPath()).filePath(QStringLiteral("zn-convd-XXXXXX")))
    , m_documents(m_directory.path())
    , m_uploads(m_documents, settings.blockSize)
    , m_converter(ZnOfficeConversion(settings.officeProgram, settings.officeTimeoutSeconds))
    , m_signatureCheck(settings.accessKey, settings.secretKey)
    , m_uploadEndpoints(m_documents, m_uploads, settings.cloudDirectory)
    , m_jobEndpoints(m_settings, m_documents, m_jobs, m_converter, m_pool, m_log)
{
    m_pool.setMaxThreadCount(conversionThreads);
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

void ZnConversionService::stop()
{
    if (m_server)
        m_server->stop();
    if (m_listener.joinable())
        m_listener.join();
    m_jobs.cancelAll();
    m_pool.waitForDone();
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
    // An idle keep-alive connection holds a server thread; the default pool is too small.
    m_server->new_task_queue = [] { return new httplib::ThreadPool(serverThreads); };
    m_server->set_keep_alive_max_count(keepAliveRequests);
    // Headers and body leave in separate writes: without this, Nagle holds every reply's
    // body back until the client's delayed acknowledgement, some 40 ms per request.
    m_server->set_tcp_nodelay(true);
    m_server->set_payload_max_length(static_cast<size_t>(m_settings.blockSize) + bodyAllowance);
    return true;
}

bool ZnConversionService::bind(QString* error)
{
    const std::string address = m_settings.listenAddress.toStdString();
    const int port = m_settings.port == 0 ? m_server->bind_to_any_port(address)
                                          : (m_server->bind_to_port(address, m_settings.port) ? m_settings.port : -1);
    if (port <= 0) {
        *error = QStringLiteral("cannot listen on %1 port %2").arg(m_settings.listenAddress).arg(m_settings.port);
        return false;
    }
    m_port = static_cast<quint16>(port);
    return true;
}

void ZnConversionService::addRoutes()
{
    const auto upload = [this](auto handler) {
        return signedOnly([this, handler](const httplib::Request& request, httplib::Response& response) {
            (m_uploadEndpoints.*handler)(request, response);
        });
    };
    const auto job = [this](auto handler) {
        return signedOnly([this, handler](const httplib::Request& request, httplib::Response& response) {
            (m_jobEndpoints.*handler)(request, response);
        });
    };
    m_server->Put("/api/v5/upload", upload(&ZnUploadEndpoints::start));
    m_server->Post(R"(/api/v5/upload/([^/]+))", upload(&ZnUploadEndpoints::block));
    m_server->Put(R"(/api/v5/upload/([^/]+))", upload(&ZnUploadEndpoints::end));
    m_server->Delete(R"(/api/v5/upload/([^/]+))", upload(&ZnUploadEndpoints::cancel));
    m_server->Post("/api/v5/divedu/upload", upload(&ZnUploadEndpoints::startFromCloud));
    m_server->Post(R"(/api/v5/commit/([^/]+))", job(&ZnJobEndpoints::commit));
    m_server->Get(R"(/api/v5/query/([^/]+))", job(&ZnJobEndpoints::query));
    m_server->Get(R"(/api/v5/download/([^/]+)/([^/]+))", job(&ZnJobEndpoints::download));
    m_server->Delete(R"(/api/v5/cancel/([^/]+))", job(&ZnJobEndpoints::cancel));
}

ZnConversionService::Handler ZnConversionService::signedOnly(Handler handler) const
{
    return [this, handler](const httplib::Request& request, httplib::Response& response) {
        const QString failure = m_signatureCheck.failure(request);
        if (!failure.isEmpty())
            return ZnHttpReply::failure(response, 401, failure);
        handler(request, response);
    };
}

bool ZnConversionService::usesTls() const
{
    return !m_settings.tlsCertificateFile.isEmpty() && !m_settings.tlsKeyFile.isEmpty();
}
