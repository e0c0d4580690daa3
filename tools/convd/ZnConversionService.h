#pragma once

#include "ZnConnectionLimiter.h"
#include "ZnConverter.h"
#include "ZnDocumentStore.h"
#include "ZnFaultPlan.h"
#include "ZnJobEndpoints.h"
#include "ZnJobStore.h"
#include "ZnRequestGate.h"
#include "ZnServiceLog.h"
#include "ZnServiceSettings.h"
#include "ZnSignatureCheck.h"
#include "ZnStoreQuota.h"
#include "ZnUploadEndpoints.h"
#include "ZnUploadStore.h"

#include <QElapsedTimer>
#include <QMutex>
#include <QTemporaryDir>
#include <QThreadPool>

#include <atomic>
#include <functional>
#include <memory>
#include <vector>

class ZnHttpServer;
struct ZnHttpRequest;
struct ZnHttpResponse;

// A local conversion service speaking API v5: uploads in blocks, conversion jobs on a pool
// of worker threads, results in ranges. Every request passes the request gate (route,
// signature, length) before any body is read. Documents and results live in a private
// temporary directory, bounded in size, expire after a while and are removed with the
// service. The HTTP server runs on threads of its own between start() and stop(); its one
// event loop carries every connection.
class ZnConversionService
{
public:
    explicit ZnConversionService(const ZnServiceSettings& settings);
    ~ZnConversionService();
    ZnConversionService(const ZnConversionService&) = delete;
    ZnConversionService& operator=(const ZnConversionService&) = delete;

    // Binds the address and starts serving; false, with the reason, when it cannot.
    bool start(QString* error);
    // Cancels every job, stops serving and waits for the threads to finish.
    void stop();

    // Faults to inject into replies, for tests; may be added while the service runs.
    void addFault(const ZnFault& fault);

    quint16 port() const;
    // "http://127.0.0.1:41234", or https with a certificate.
    QString url() const;

private:
    using Handler = std::function<void(const ZnHttpRequest&, ZnHttpResponse&)>;
    struct Route
    {
        QString kind;  // of faults
        Handler handler;
    };

    bool createServer(QString* error);
    void addRoutes();
    void addRoute(const char* method, const char* pattern, ZnRequestGate::Body body, const QString& kind,
                  Handler handler);
    bool admit(ZnHttpRequest& request, ZnHttpResponse& response);
    void handle(ZnHttpRequest& request, ZnHttpResponse& response);
    void expireNowAndThen();
    void logRequest(const ZnHttpRequest& request, const ZnHttpResponse& response, qint64 elapsedMs) const;
    bool usesTls() const;

    // Members are destroyed bottom-up: the server first, the directory of documents last.
    const ZnServiceSettings m_settings;
    const ZnServiceLog m_log;
    QTemporaryDir m_directory;
    ZnStoreQuota m_quota;
    ZnDocumentStore m_documents;
    ZnUploadStore m_uploads;
    ZnJobStore m_jobs;
    const ZnConverter m_converter;
    QThreadPool m_pool;
    const ZnSignatureCheck m_signatureCheck;
    ZnConnectionLimiter m_connections;
    ZnRequestGate m_gate;
    ZnFaultPlan m_faults;
    QThreadPool m_copies;  // copies from cloud storage
    const ZnUploadEndpoints m_uploadEndpoints;
    const ZnJobEndpoints m_jobEndpoints;
    std::vector<Route> m_routes;  // by the gate's route index
    QMutex m_expiryMutex;
    QElapsedTimer m_sinceExpiry;
    std::atomic<bool> m_stopping{false};
    std::unique_ptr<ZnHttpServer> m_server;
};
