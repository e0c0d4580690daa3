#pragma once

#include "ZnConverter.h"
#include "ZnDocumentStore.h"
#include "ZnJobEndpoints.h"
#include "ZnJobStore.h"
#include "ZnServiceLog.h"
#include "ZnServiceSettings.h"
#include "ZnSignatureCheck.h"
#include "ZnUploadEndpoints.h"
#include "ZnUploadStore.h"

#include <QTemporaryDir>
#include <QThreadPool>

#include <functional>
#include <memory>
#include <thread>

namespace httplib {
class Server;
struct Request;
struct Response;
}

// A local conversion service speaking API v5: uploads in blocks, conversion jobs on a pool
// of worker threads, results in ranges. Every request must be signed with the configured
// keys. Documents and results live in a private temporary directory, removed with the
// service. The HTTP server runs on a thread of its own between start() and stop().
class ZnConversionService
{
public:
    explicit ZnConversionService(const ZnServiceSettings& settings);
    ~ZnConversionService();
    ZnConversionService(const ZnConversionService&) = delete;
    ZnConversionService& operator=(const ZnConversionService&) = delete;

    // Binds the address and starts serving; false, with the reason, when it cannot.
    bool start(QString* error);
    // Stops serving and ends every job; waits for the threads to finish.
    void stop();

    quint16 port() const;
    // "http://127.0.0.1:41234", or https with a certificate.
    QString url() const;

private:
    using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

    bool createServer(QString* error);
    bool bind(QString* error);
    void addRoutes();
    Handler signedOnly(Handler handler) const;
    bool usesTls() const;

    // Members are destroyed bottom-up: the server first, the directory of documents last.
    const ZnServiceSettings m_settings;
    const ZnServiceLog m_log;
    QTemporaryDir m_directory;
    ZnDocumentStore m_documents;
    ZnUploadStore m_uploads;
    ZnJobStore m_jobs;
    const ZnConverter m_converter;
    QThreadPool m_pool;
    const ZnSignatureCheck m_signatureCheck;
    const ZnUploadEndpoints m_uploadEndpoints;
    const ZnJobEndpoints m_jobEndpoints;
    std::unique_ptr<httplib::Server> m_server;
    std::thread m_listener;
    quint16 m_port = 0;
};
