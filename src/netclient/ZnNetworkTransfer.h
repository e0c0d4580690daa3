#pragma once

#include "netclient/ZnNetworkReply.h"
#include "netclient/ZnNetworkSerial.h"
#include "netclient/ZnNetworkSettings.h"
#include "netclient/ZnNetworkWatchdog.h"

#include <QByteArray>
#include <QList>
#include <QObject>

#include <curl/curl.h>

#include <memory>
#include <optional>

class ZnBodySink;
class ZnBodySource;

class ZnNetworkPool;
class ZnNetworkWireRequest;

// One request on the wire: a libcurl easy handle in the pool. The body is read by libcurl
// where it lies, or from its source as it goes out; the reply body is written into the request's sink when it has one and the
// answer is a success, else into a buffer reserved from its announced length, and a reply
// going past the limit is given up. Lives in the network thread and reports its end once.
class ZnNetworkTransfer final : public QObject
{
    Q_OBJECT

public:
    // A non-positive inactivity timeout means none.
    ZnNetworkTransfer(ZnNetworkSerial serial, const ZnNetworkWireRequest& wire,
                      const ZnNetworkSettings& settings, int inactivityTimeout,
                      qint64 replyLimit, ZnNetworkPool* pool, QObject* parent);
    // Takes a transfer still running out of the pool, without reporting its end.
    ~ZnNetworkTransfer() override;

    static ZnNetworkTransfer* of(CURL* easy);
    CURL* handle() const { return m_easy; }
    ZnNetworkSerial serial() const { return m_serial; }

    // finished() may be emitted inside start() and abort().
    void start();
    // Ends the transfer with OperationCanceledError.
    void abort();
    // The pool's report that libcurl is done with the transfer.
    void complete(CURLcode result);
    ZnNetworkReply result() const;
    // Whether any byte of the request was handed to the connection.
    bool requestWentOut() const;

signals:
    void finished(ZnNetworkTransfer* transfer);

private:
    static size_t onBody(char* data, size_t size, size_t count, void* transfer);
    static size_t onBodyRead(char* buffer, size_t size, size_t count, void* transfer);
    static int onBodySeek(void* transfer, curl_off_t offset, int origin);
    static size_t onHeader(char* data, size_t size, size_t count, void* transfer);
    static int onProgress(void* transfer, curl_off_t downloadTotal, curl_off_t downloaded,
                          curl_off_t uploadTotal, curl_off_t uploaded);
    void configure(const ZnNetworkWireRequest& wire);
    void configureBody();
    size_t readBody(char* buffer, size_t capacity);
    bool receive(const char* data, size_t length);
    bool sinks();
    void receiveHeader(const QByteArray& line);
    void reserveForReply();
    int errorOf(CURLcode result) const;
    QString errorTextOf(CURLcode result) const;
    void giveUp(int error, const QString& text);
    void end(int error, const QString& text);

    const ZnNetworkSerial m_serial;
    const ZnNetworkSettings m_settings;  // holds the trusted PEM libcurl reads in place
    const QByteArray m_body;             // libcurl reads it in place
    const std::shared_ptr<const ZnBodySource> m_source;
    const std::shared_ptr<const ZnBodySink> m_sink;
    const qint64 m_replyLimit;
    const int m_inactivityTimeout;
    ZnNetworkPool* const m_pool;
    CURL* const m_easy;
    curl_slist* m_headerLines = nullptr;
    ZnNetworkWatchdog m_watchdog;
    bool m_throughProxy = false;
    bool m_inPool = false;
    bool m_overLimit = false;
    qint64 m_sourcePosition = 0;
    bool m_sourceFailed = false;
    // Whether the body goes into the sink, decided at its first byte; how much went.
    std::optional<bool> m_sinking;
    bool m_sinkFailed = false;
    qint64 m_sunkBytes = 0;
    bool m_ended = false;
    int m_error = 0;
    QString m_errorText;
    char m_errorBuffer[CURL_ERROR_SIZE] = {};
    QByteArray m_reply;
    QList<ZnNetworkReply::RawHeader> m_replyHeaders;
};
