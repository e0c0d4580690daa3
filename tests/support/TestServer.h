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

// A body made while it goes out, for bodies too large to hold or without end. It has
// `length` bytes, announced by "Content-Length"; a length of -1 sends it chunked, without
// an end until the client goes away. With `cutAfter` at 0 or more the connection closes
// once about that many bytes are out (at least that many, at most one piece more).
struct StreamedBody
{
    qint64 length = -1;
    qint64 cutAfter = -1;
    // The piece at offset, of at most maxLength bytes (never empty while bytes are due).
    std::function<QByteArray(qint64 offset, qint64 maxLength)> bytesAt;

    // The same byte again and again.
    static std::shared_ptr<const StreamedBody> repeated(char byte, qint64 length);
};

// One request as it arrived on the wire. Method, path, query and body are byte for byte
// what was sent. The headers pass through the HTTP library first, which leaves three marks:
// they come sorted by name (case-insensitively; equal names keep their arrival order),
// their values are percent-decoded ("a%20b" reads "a b"), and headers with an empty value
// are missing. Names keep the case they were sent in.
struct RecordedRequest
{
    QByteArray method;   // "GET", "PUT", ...
    QByteArray path;     // as sent, without the query: "/api/v5/upload/Ab12"
    QByteArray query;    // as sent, without '?': "md5=...&size=3"
    RawHeaders headers;  // names as sent; see above for order and values
    QByteArray body;     // empty unless "Content-Length" or "Transfer-Encoding" announce one

    // First value of a header, by case-insensitive name; empty when absent.
    QByteArray header(const QByteArray& name) const;
    bool hasHeader(const QByteArray& name) const;
};

// What the server answers. The body goes out exactly as given: no compression, and a
// "Range" in the request does not slice it. "Content-Length" always follows the body; a
// scripted one is left out.
struct ScriptedResponse
{
    int status = 200;
    QByteArray body;
    QByteArray contentType = "application/json";  // empty: the library says "text/plain"
    RawHeaders headers;                            // values with CR or LF are left out
    int delayMs = 0;              // wait this long (at most a minute) before answering
    // Cut the reply short: the status line and headers go out, announcing a body of the
    // scripted length (at least one byte), then the connection closes before the body.
    // A client sees the remote host close the connection.
    bool dropConnection = false;
    // When set, the body goes out from here instead of `body`.
    std::shared_ptr<const StreamedBody> streamed;

    static ScriptedResponse json(const QJsonObject& object, int status = 200);
    // 206 with the bytes of a file from position first on, and the "Content-Range" that
    // names them within a file of the total length.
    static ScriptedResponse partial(const QByteArray& bytes, qint64 first, qint64 total);
};

using Handler = std::function<ScriptedResponse(const RecordedRequest&)>;
// Stands between every request and its route: it may answer for the route, or call it
// (`routed`) and change its answer.
using Interceptor = std::function<ScriptedResponse(const RecordedRequest&, const Handler& routed)>;

// A loopback HTTP or HTTPS server that tests script and inspect. Routes are tried in the
// order they were added; the first whose method matches and whose regular expression
// matches the whole path (as sent, percent escapes and all) answers. An unmatched request
// gets 404 with an empty body. Every request is recorded, matched or not, before its
// handler runs. Handlers run on the server's threads, several at once.
//
// The HTTP library answers a few requests itself, unrecorded: methods other than GET,
// HEAD, POST, PUT, PATCH, DELETE and OPTIONS, and a malformed "Range" (416).
// Destroying the server takes up to a second while a client holds an idle keep-alive
// connection; destroy the clients first and it is immediate. A reply still in its delay
// is then dropped.
class TestServer
{
public:
    enum class Tls {
        None,       // plain HTTP
        Trusted,    // certificate for 127.0.0.1 and localhost signed by caFile()
        Untrusted,  // self-signed certificate nobody trusts
    };

    enum class Loopback {
        IPv4,  // 127.0.0.1
        IPv6,  // ::1
    };

    explicit TestServer(Tls tls = Tls::None, Loopback loopback = Loopback::IPv4);
    ~TestServer();
    TestServer(const TestServer&) = delete;
    TestServer& operator=(const TestServer&) = delete;

    quint16 port() const;
    QString scheme() const;            // "http" or "https"
    QString host() const;              // "127.0.0.1" or "::1", without brackets
    QUrl url(const QString& pathAndQuery) const;

    void on(const QByteArray& method, const QString& pathPattern, Handler handler);
    // Each matching request takes the next reply; the last one then repeats. An empty list
    // adds no route.
    void onSequence(const QByteArray& method, const QString& pathPattern,
                    QList<ScriptedResponse> replies);
    // One at a time; a new one replaces the last.
    void intercept(Interceptor interceptor);

    QList<RecordedRequest> requests() const;
    int requestCount() const;
    // True once at least count requests are recorded. Processes Qt events while waiting,
    // so queued work in this thread goes on.
    bool waitForRequests(int count, int timeoutMs = 5000) const;
    void clearRequests();

    // PEM of the CA that signed the Trusted certificate.
    static QString caFile();
    // PEM of the Untrusted server's self-signed certificate.
    static QString untrustedCertificateFile();

private:
    struct Private;
    std::unique_ptr<Private> d;
};

} // namespace zntest
