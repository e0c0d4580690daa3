#pragma once

#include <QString>

#include <functional>

class QThreadPool;
class ZnDocumentStore;
class ZnStoreQuota;
class ZnUploadStore;
struct ZnUploadStep;

struct ZnHttpRequest;
struct ZnHttpResponse;

// The upload half of the API: start, data block, end and cancel of an upload, and the start
// of an upload from cloud storage. Handlers run on the HTTP server's loop, after the
// request gate.
class ZnUploadEndpoints
{
public:
    // Copies from cloud storage run on copies; wakeHeld tells the server one is done.
    ZnUploadEndpoints(ZnDocumentStore& documents, ZnUploadStore& uploads, ZnStoreQuota& quota,
                      const QString& cloudDirectory, QThreadPool& copies, const std::function<void()>& wakeHeld);

    void start(const ZnHttpRequest& request, ZnHttpResponse& response) const;
    void block(const ZnHttpRequest& request, ZnHttpResponse& response) const;
    void end(const ZnHttpRequest& request, ZnHttpResponse& response) const;
    void cancel(const ZnHttpRequest& request, ZnHttpResponse& response) const;
    void startFromCloud(const ZnHttpRequest& request, ZnHttpResponse& response) const;

private:
    void copyFromCloud(const QString& source, const QByteArray& md5, qint64 size, const QString& type,
                       const QString& holder, ZnHttpResponse& response) const;
    static QString announcementFailure(const QString& md5, const QString& size, const QString& type);
    static QString blockFailure(const ZnHttpRequest& request);
    static void reply(ZnHttpResponse& response, const ZnUploadStep& step);

    ZnDocumentStore& m_documents;
    ZnUploadStore& m_uploads;
    ZnStoreQuota& m_quota;
    const QString m_cloudDirectory;
    QThreadPool& m_copies;
    const std::function<void()> m_wakeHeld;
};
