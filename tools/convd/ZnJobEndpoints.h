#pragma once

#include <QJsonObject>
#include <QString>

class QThreadPool;
class ZnConverter;
class ZnDocumentStore;
class ZnJobStore;
class ZnServiceLog;
class ZnStoreQuota;
struct ZnServiceSettings;
struct ZnJobState;

namespace httplib {
struct Request;
struct Response;
}

// The job half of the API: commit a conversion, query it, download its result in ranges,
// cancel it. A query for a running job is held until the job ends or the hold has passed,
// so that a conversion is reported done as soon as it is. Handlers run on the HTTP
// server's threads, after the request gate; the conversions themselves run on the
// service's thread pool.
class ZnJobEndpoints
{
public:
    ZnJobEndpoints(const ZnServiceSettings& settings, ZnDocumentStore& documents, ZnJobStore& jobs,
                   ZnStoreQuota& quota, const ZnConverter& converter, QThreadPool& pool, const ZnServiceLog& log);

    void commit(const httplib::Request& request, httplib::Response& response) const;
    void query(const httplib::Request& request, httplib::Response& response) const;
    void download(const httplib::Request& request, httplib::Response& response) const;
    void cancel(const httplib::Request& request, httplib::Response& response) const;

private:
    static QString commitFailure(const httplib::Request& request, const QJsonObject& body);
    qint64 outputLimit(qint64 inputSize) const;
    static QJsonObject queryReply(const ZnJobState& state);
    static void sendFile(httplib::Response& response, const QString& path, qint64 first, qint64 length);

    // Even an empty document makes a result of some size (a PDF page).
    static constexpr qint64 minimumOutputLimit = 1024 * 1024;

    const ZnServiceSettings& m_settings;
    ZnDocumentStore& m_documents;
    ZnJobStore& m_jobs;
    ZnStoreQuota& m_quota;
    const ZnConverter& m_converter;
    QThreadPool& m_pool;
    const ZnServiceLog& m_log;
};
