#pragma once

#include <QJsonObject>
#include <QString>

class QThreadPool;
class ZnConverter;
class ZnDocumentStore;
class ZnJobStore;
class ZnServiceLog;
struct ZnServiceSettings;
struct ZnJobState;

namespace httplib {
struct Request;
struct Response;
}

// The job half of the API: commit a conversion, query it, download its result in ranges,
// cancel it. Handlers run on the HTTP server's threads, after the signature check; the
// conversions themselves run on the service's thread pool.
class ZnJobEndpoints
{
public:
    ZnJobEndpoints(const ZnServiceSettings& settings, ZnDocumentStore& documents, ZnJobStore& jobs,
                   const ZnConverter& converter, QThreadPool& pool, const ZnServiceLog& log);

    void commit(const httplib::Request& request, httplib::Response& response) const;
    void query(const httplib::Request& request, httplib::Response& response) const;
    void download(const httplib::Request& request, httplib::Response& response) const;
    void cancel(const httplib::Request& request, httplib::Response& response) const;

private:
    static QString commitFailure(const httplib::Request& request, const QJsonObject& body);
    qint64 outputLimit(qint64 inputSize) const;
    static QJsonObject queryReply(const ZnJobState& state);
    static void sendFile(httplib::Response& response, const QString& path, qint64 first, qint64 length);

    // A query waits this long for a running job to end, so that a short conversion is
    // reported finished at the first query instead of after the client's next pause.
    static constexpr int queryWaitMs = 1000;

    const ZnServiceSettings& m_settings;
    ZnDocumentStore& m_documents;
    ZnJobStore& m_jobs;
    const ZnConverter& m_converter;
    QThreadPool& m_pool;
    const ZnServiceLog& m_log;
};
