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

struct ZnHttpRequest;
struct ZnHttpResponse;

// The job half of the API: commit a conversion, query it, download its result in ranges,
// cancel it. A query for a running job is held until the job ends or the hold has passed,
// so that a conversion is reported done as soon as it is. Handlers run on the HTTP
// server's loop, after the request gate; the conversions themselves run on the
// service's thread pool.
class ZnJobEndpoints
{
public:
    ZnJobEndpoints(const ZnServiceSettings& settings, ZnDocumentStore& documents, ZnJobStore& jobs,
                   ZnStoreQuota& quota, const ZnConverter& converter, QThreadPool& pool, const ZnServiceLog& log);

    void commit(const ZnHttpRequest& request, ZnHttpResponse& response) const;
    void query(const ZnHttpRequest& request, ZnHttpResponse& response) const;
    void download(const ZnHttpRequest& request, ZnHttpResponse& response) const;
    void cancel(const ZnHttpRequest& request, ZnHttpResponse& response) const;

private:
    static QString commitFailure(const ZnHttpRequest& request, const QJsonObject& body);
    QString noRoomForResults(const QString& holder) const;
    qint64 outputLimit(qint64 inputSize) const;
    static QJsonObject queryReply(const ZnJobState& state);
    static void sendFile(ZnHttpResponse& response, const QString& path, qint64 first, qint64 length);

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
