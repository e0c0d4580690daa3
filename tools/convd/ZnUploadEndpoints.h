#pragma once

#include <QString>

class ZnDocumentStore;
class ZnStoreQuota;
class ZnUploadStore;
struct ZnUploadStep;

namespace httplib {
struct Request;
struct Response;
}

// The upload half of the API: start, data block, end and cancel of an upload, and the start
// of an upload from cloud storage. Handlers run on the HTTP server's threads, after the
// request gate.
class ZnUploadEndpoints
{
public:
    ZnUploadEndpoints(ZnDocumentStore& documents, ZnUploadStore& uploads, ZnStoreQuota& quota,
                      const QString& cloudDirectory);

    void start(const httplib::Request& request, httplib::Response& response) const;
    void block(const httplib::Request& request, httplib::Response& response) const;
    void end(const httplib::Request& request, httplib::Response& response) const;
    void cancel(const httplib::Request& request, httplib::Response& response) const;
    void startFromCloud(const httplib::Request& request, httplib::Response& response) const;

private:
    static QString announcementFailure(const QString& md5, const QString& size, const QString& type);
    static QString blockFailure(const httplib::Request& request);
    static void reply(httplib::Response& response, const ZnUploadStep& step);

    ZnDocumentStore& m_documents;
    ZnUploadStore& m_uploads;
    ZnStoreQuota& m_quota;
    const QString m_cloudDirectory;
};
