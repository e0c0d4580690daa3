#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QList>
#include <QPair>
#include <QString>
#include <QUrl>

#include <functional>
#include <memory>

namespace zntest {

using RawHeaders = QList<QPair<QByteArray, QByteArray>>;

// One request as it arrived on the wire.
struct RecordedRequest
{
    QByteArray method;   // "GET", "PUT", ...
    QByteArray path;     // as sent, without the query: "/api/v5/upload/Ab12"
    QByteArray query;    // as sent, without '?': "md5=...&size=3"
    RawHeaders headers;  // in arrival order, names as sent
    QByteArray body;

    // First value of a header, by case-insensitive name; empty when absent.
    QByteArray header(const QByteArray& name) const;
    bool hasHeader(const QByteArray& name) const;
};

// What the server answers. The body goes out exactly as given: no compression, and a
// "Range" in the request does not slice it.
struct ScriptedResponse
{
    int status = 200;
    QByteArray body;
    QByteArray contentType = "application/json";
    RawHeaders headers;
    int delayMs = 0;              // wait this long before answering
    bool dropConnection = false;  // close the connection instead of answering

    static ScriptedResponse json(const QJsonObject& object, int status = 200);
};

using Handler = std::function<ScriptedResponse(const RecordedRequest&)>;

// A loopback HTTP or HTTPS server that tests script and inspect. Routes are tried in the
// order they were added; the first whose method matches and whose regular expression
// matches the whole path answers. An unmatched request gets 404 with an empty body.
// Every request is recorded, matched or not. Handlers run on the server's threads.
class TestServer
{
public:
    enum class Tls {
        None,       // plain HTTP
        Trusted,    // certificate for 127.0.0.1 and localhost signed by caFile()
        Untrusted,  // self-signed certificate nobody trusts
    };

    explicit TestServer(Tls tls = Tls::None);
    ~TestServer();
    TestServer(const TestServer&) = delete;
    TestServer& operator=(const TestServer&) = delete;

    quint16 port() const;
    QString scheme() const;            // "http" or "https"
    QString host() const;              // "127.0.0.1"
    QUrl url(const QString& pathAndQuery) const;

    void on(const QByteArray& method, const QString& pathPattern, Handler handler);
    // Each matching request takes the next reply; the last one then repeats.
    void onSequence(const QByteArray& method, const QString& pathPattern,
                    QList<ScriptedResponse> replies);

    QList<RecordedRequest> requests() const;
    int requestCount() const;
    // Processes Qt events while waiting, so queued work in this thread goes on.
    bool waitForRequests(int count, int timeoutMs = 5000) const;
    void clearRequests();

    // PEM of the CA that signed the Trusted certificate.
    static QString caFile();

private:
    struct Private;
    std::unique_ptr<Private> d;
};

} // namespace zntest
