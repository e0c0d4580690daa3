/*
 * Exercises the scripted HTTP and HTTPS server with a real QNetworkAccessManager and checks both
 * ends of the exchange. A test starts a server through the fixture, adds its routes, and then
 * sends a request with send, which blocks in await until the reply has finished or timed out. The
 * resulting Answer shows what the client got, and the server's recorded requests show what
 * arrived. Routes have to be added before the request goes out, because a request without a
 * matching route is answered with 404. The server and the client live in the fixture, and the
 * order in which they are destroyed matters.
 */
#include "support/TestServer.h"
#include "support/TableRows.h"

#include <QElapsedTimer>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSignalSpy>
#include <QSslCertificate>
#include <QSslConfiguration>

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

using zntest::RawHeaders;
using zntest::RecordedRequest;
using zntest::ScriptedResponse;
using zntest::TestServer;

namespace {

// Far above the 300 ms delay tested below and far below the 60000 ms one, so a test that waited
// out the long delay would fail.
constexpr int replyTimeoutMs = 10000;

struct Answer
{
    // False only when the time limit passed. A reply that ended in a network error counts as
    // finished, so tests check this first and the error separately.
    bool finished = false;
    QNetworkReply::NetworkError error = QNetworkReply::NoError;
    // Stays 0 when no HTTP status arrived, as after a dropped connection or a failed handshake.
    int status = 0;
    QByteArray body;
    // Owned by the access manager that created it, so it is valid until the fixture is destroyed.
    // The header methods below need it set, which await does.
    QNetworkReply* reply = nullptr;

    QByteArray header(const QByteArray& name) const { return reply->rawHeader(name); }
    // Tells a header that is absent from one that is empty; header returns an empty array for
    // both.
    bool hasHeader(const QByteArray& name) const { return reply->hasRawHeader(name); }
};

// Filled by position in the tests: method, target, body, headers. Reordering the members would
// change what those lists mean.
struct Outgoing
{
    QByteArray method = "GET";
    QString pathAndQuery = QStringLiteral("/");
    // Empty means that the request is sent without any body, not with a body of length 0.
    QByteArray body;
    RawHeaders headers;
};

QList<QSslCertificate> ourCa()
{
    // The list is empty if the file cannot be read, and then even the trusted certificate is
    // refused.
    return QSslCertificate::fromPath(TestServer::caFile());
}

class TestServerTest : public ::testing::Test
{
protected:
    Answer send(const TestServer& server, const Outgoing& outgoing, bool trustOurCa = true)
    {
        QNetworkRequest request(server.url(outgoing.pathAndQuery));
        for (const auto& header : outgoing.headers)
            request.setRawHeader(header.first, header.second);
        // Without a type Qt would fall back to its form type for a POST and print a warning.
        if (!outgoing.body.isEmpty())
            request.setHeader(QNetworkRequest::ContentTypeHeader, "application/octet-stream");
        if (trustOurCa) {
            QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
            // Our authority is added to the system's and set on this one request, so neither the
            // process defaults nor a later request with trustOurCa false is affected.
            tls.setCaCertificates(QSslConfiguration::systemCaCertificates() + ourCa());
            request.setSslConfiguration(tls);
        }
        QNetworkReply* reply = outgoing.body.isEmpty()
            ? network.sendCustomRequest(request, outgoing.method)
            : network.sendCustomRequest(request, outgoing.method, outgoing.body);
        return await(reply);
    }

    static Answer await(QNetworkReply* reply)
    {
        // The spy must exist before the wait, since it sees only signals emitted after its
        // creation.
        QSignalSpy finished(reply, &QNetworkReply::finished);
        Answer answer;
        answer.reply = reply;
        // The first test is needed for a reply that has already finished: its signal will not come
        // again, and waiting for it would use up the whole time limit.
        answer.finished = reply->isFinished() || finished.wait(replyTimeoutMs);
        answer.error = reply->error();
        answer.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        // Reading takes the bytes out of the reply, so the body is afterwards found only in the
        // Answer.
        answer.body = reply->readAll();
        return answer;
    }

    // A second call in one test would destroy the first server and leave references to it
    // dangling.
    TestServer& start(TestServer::Tls tls = TestServer::Tls::None)
    {
        ownedServer = std::make_unique<TestServer>(tls);
        return *ownedServer;
    }

    // The client goes first, so the server has no idle connection to wait for.
    std::unique_ptr<TestServer> ownedServer;
    // Declared after ownedServer and so destroyed before it, members being destroyed in reverse
    // order. Swapping the two would shut the server down while the client still holds its
    // connections.
    QNetworkAccessManager network;
};

struct RecordingRow
{
    const char* name;
    QByteArray method;
    // Path and query as sent; the path and query members below are what the server should record
    // after splitting it at the question mark.
    QString target;
    QByteArray body;
    QByteArray path;
    QByteArray query;
};

ZNTEST_PRINT_ROW_AS_ITS_NAME(RecordingRow)

using RecordingTest = zntest::TableTest<TestServerTest, RecordingRow>;

TEST_P(RecordingTest, RecordsTheRequestAsSent)
{
    const RecordingRow& row = GetParam();
    TestServer& server = start();
    // Matches any path, so that only the recording is under test. The default reply has status
    // 200.
    server.on(row.method, QStringLiteral(".*"),
              [](const RecordedRequest&) { return ScriptedResponse(); });
    const RawHeaders headers{qMakePair(QByteArray("X-Mixed-Case"),
                                       QByteArray("Value with spaces, = and +"))};

    const Answer answer = send(server, {row.method, row.target, row.body, headers});

    ASSERT_TRUE(answer.finished);
    EXPECT_EQ(answer.status, 200);
    ASSERT_EQ(server.requestCount(), 1);
    const RecordedRequest recorded = server.requests().constFirst();
    EXPECT_EQ(recorded.method, row.method);
    EXPECT_EQ(recorded.path, row.path);
    EXPECT_EQ(recorded.query, row.query);
    EXPECT_EQ(recorded.body, row.body);
    // Looked up in lower case on purpose: the lookup must ignore case, while the list searched
    // next must keep the sender's spelling.
    EXPECT_EQ(recorded.header("x-mixed-case"), "Value with spaces, = and +");
    const auto named = std::find_if(recorded.headers.cbegin(), recorded.headers.cend(),
                                    [](const auto& h) { return h.first == "X-Mixed-Case"; });
    EXPECT_NE(named, recorded.headers.cend()) << "header name not kept as sent";
    // The client sent neither name, so nothing the server side adds about the connection may show
    // up among the recorded headers.
    EXPECT_FALSE(recorded.hasHeader("REMOTE_ADDR"));
    EXPECT_FALSE(recorded.hasHeader("LOCAL_PORT"));
    if (!row.body.isEmpty()) {
        EXPECT_EQ(recorded.header("Content-Length"), QByteArray::number(row.body.size()));
    }
}

// The length is given because the first byte is zero; without it the array would be empty. The
// line break and the dashes must pass through as plain bytes.
const QByteArray binaryBlock("\x00\x01\xff\r\n--\x00", 8);
// Holds an empty value and a value ending in =, which must survive unparsed. Plain characters
// convert both to the QString that is sent and to the QByteArray that is expected.
const char* const startQuery = "md5=d41d8cd98f00b204e9800998ecf8427e&size=0&type=&name=YS5i-_8=";

// Qt sends a body-less PUT or DELETE without "Content-Length".
INSTANTIATE_TEST_SUITE_P(
    Requests, RecordingTest,
    ::testing::Values(
        RecordingRow{"GetWithoutQuery", "GET", "/api/v5/query/J1", {}, "/api/v5/query/J1", ""},
        RecordingRow{"PutWithoutBody", "PUT", QStringLiteral("/api/v5/upload?") + startQuery, {},
                     "/api/v5/upload", startQuery},
        RecordingRow{"PostBinaryBody", "POST", "/api/v5/upload/Ab12", binaryBlock,
                     "/api/v5/upload/Ab12", ""},
        RecordingRow{"DeletePercentEncodedPath", "DELETE", "/api/v5/upload/a%2Fb%20c", {},
                     "/api/v5/upload/a%2Fb%20c", ""},
        RecordingRow{"QueryKeepsPercentEscapes", "GET", "/p?a=%2B%3D&b", {}, "/p",
                     "a=%2B%3D&b"}),
    zntest::RowName());

struct RoutingRow
{
    const char* name;
    QByteArray method;
    QString pathAndQuery;
    int status;
    QByteArray body;
};

ZNTEST_PRINT_ROW_AS_ITS_NAME(RoutingRow)

using RoutingTest = zntest::TableTest<TestServerTest, RoutingRow>;

// The second route matches everything the first one does and deeper paths besides. For upload/Ab
// both match and the one added first answers; Ab/c has a slash that [^/]+ refuses, so the second
// answers with 202. The slash in the query ?x=/y changes nothing, and a pattern must cover the
// path from its start, so /x/api/... gets 404.
TEST_P(RoutingTest, FirstMatchingRouteAnswers)
{
    const RoutingRow& row = GetParam();
    TestServer& server = start();
    server.on("GET", QStringLiteral("/api/v5/upload/[^/]+"), [](const RecordedRequest&) {
        ScriptedResponse reply;
        reply.body = "first";
        return reply;
    });
    server.on("GET", QStringLiteral("/api/v5/upload/.*"), [](const RecordedRequest&) {
        ScriptedResponse reply;
        reply.status = 202;
        reply.body = "second";
        return reply;
    });

    const Answer answer = send(server, {row.method, row.pathAndQuery, {}, {}});

    ASSERT_TRUE(answer.finished);
    EXPECT_EQ(answer.status, row.status);
    EXPECT_EQ(answer.body, row.body);
    // Holds for the 404 rows too: a request without a route is still recorded.
    EXPECT_EQ(server.requestCount(), 1);
}

INSTANTIATE_TEST_SUITE_P(
    Routes, RoutingTest,
    ::testing::Values(
        RoutingRow{"FirstWins", "GET", "/api/v5/upload/Ab", 200, "first"},
        RoutingRow{"QueryIsNotMatched", "GET", "/api/v5/upload/Ab?x=/y", 200, "first"},
        RoutingRow{"OnlySecondMatches", "GET", "/api/v5/upload/Ab/c", 202, "second"},
        RoutingRow{"WholePathMustMatch", "GET", "/x/api/v5/upload/Ab", 404, ""},
        RoutingRow{"OtherMethodUnmatched", "PUT", "/api/v5/upload/Ab", 404, ""},
        RoutingRow{"NoRouteAtAll", "DELETE", "/api/v5/cancel", 404, ""}),
    zntest::RowName());

TEST_F(TestServerTest, ScriptedReplyGoesOutWithItsStatusHeadersAndBody)
{
    TestServer& server = start();
    server.on("POST", QStringLiteral("/api/v5/commit"), [](const RecordedRequest&) {
        ScriptedResponse reply = ScriptedResponse::json({{"code", "E1"}, {"msg", "bad"}}, 500);
        reply.headers.append(qMakePair(QByteArray("X-Request-Id"), QByteArray("r-17")));
        return reply;
    });

    const Answer answer = send(server, {"POST", "/api/v5/commit", "{}", {}});

    ASSERT_TRUE(answer.finished);
    EXPECT_EQ(answer.status, 500);
    // The compact form without spaces. The Content-Type checked next comes from
    // ScriptedResponse::json, as the handler adds only X-Request-Id.
    EXPECT_EQ(answer.body, R"({"code":"E1","msg":"bad"})");
    EXPECT_EQ(answer.header("Content-Type"), "application/json");
    EXPECT_EQ(answer.header("X-Request-Id"), "r-17");
}

struct UnslicedRow
{
    const char* name;
    // When empty, no Range header is sent at all.
    QByteArray range;
    QByteArray acceptEncoding;
    int status;
};

ZNTEST_PRINT_ROW_AS_ITS_NAME(UnslicedRow)

using UnslicedBodyTest = zntest::TableTest<TestServerTest, UnslicedRow>;

// The library would slice to the range and compress for gzip; a scripted body is neither.
TEST_P(UnslicedBodyTest, BodyGoesOutExactlyAsScripted)
{
    const UnslicedRow& row = GetParam();
    // Comes to 3011 bytes: 9 before the letters, 3000 letters and 2 after them. It is long and
    // repetitive, so compression would clearly shorten it, and a range from 5000 lies beyond its
    // end.
    const QByteArray body = QByteArray(R"({"text":")") + QByteArray(3000, 'a') + "\"}";
    TestServer& server = start();
    // Borrows row and body, which therefore must outlive every request this route answers.
    server.on("GET", QStringLiteral("/api/v5/download/.*"), [&row, &body](const RecordedRequest&) {
        ScriptedResponse reply;
        reply.status = row.status;
        reply.body = body;
        return reply;
    });

    // A request that sets Accept-Encoding itself keeps Qt from unpacking the reply, so the body
    // compared below is the one on the wire.
    RawHeaders headers{{"Accept-Encoding", row.acceptEncoding}};
    if (!row.range.isEmpty())
        headers.append(qMakePair(QByteArray("Range"), row.range));
    const Answer answer = send(server, {"GET", "/api/v5/download/J1/F1", {}, headers});

    ASSERT_TRUE(answer.finished);
    EXPECT_EQ(answer.status, row.status);
    EXPECT_EQ(answer.body, body);
    EXPECT_EQ(answer.header("Content-Length"), QByteArray::number(body.size()));
    EXPECT_FALSE(answer.hasHeader("Content-Encoding"));
    // Expected of the rows with status 206 as well: the script sets the status, and nothing is
    // derived from the range.
    EXPECT_FALSE(answer.hasHeader("Content-Range"));
    ASSERT_EQ(server.requestCount(), 1);
    EXPECT_EQ(server.requests().constFirst().header("Range"), row.range);
    EXPECT_EQ(server.requests().constFirst().header("Accept-Encoding"), row.acceptEncoding);
}

INSTANTIATE_TEST_SUITE_P(
    Ranges, UnslicedBodyTest,
    ::testing::Values(
        UnslicedRow{"RangeWithinBody", "bytes=2-9", "identity", 200},
        UnslicedRow{"RangeScriptedAsPartial", "bytes=0-4", "identity", 206},
        UnslicedRow{"RangeBeyondBody", "bytes=5000-5999", "identity", 200},
        UnslicedRow{"RangeToLargestPosition", "bytes=0-4294967295", "identity", 200},
        UnslicedRow{"GzipAccepted", "", "gzip, deflate, br", 200},
        UnslicedRow{"RangeAndGzip", "bytes=0-9", "gzip", 206}),
    zntest::RowName());

// Three requests meet a list of two replies, so the third gets "two" again rather than an error or
// a return to "one".
TEST_F(TestServerTest, SequenceRepeatsItsLastReply)
{
    TestServer& server = start();
    QList<ScriptedResponse> replies;
    for (const char* text : {"one", "two"}) {
        ScriptedResponse reply;
        reply.body = text;
        replies.append(reply);
    }
    server.onSequence("PUT", QStringLiteral("/api/v5/upload/.*"), replies);

    QByteArrayList bodies;
    for (int i = 0; i < 3; ++i)
        bodies.append(send(server, {"PUT", "/api/v5/upload/U1", {}, {}}).body);

    EXPECT_EQ(bodies, QByteArrayList({"one", "two", "two"}));
}

TEST_F(TestServerTest, DelayedReplyComesNoSoonerThanItsDelay)
{
    // The handler below can use this without capturing it only because it is a const int with a
    // constant value.
    const int delayMs = 300;
    TestServer& server = start();
    server.on("GET", QStringLiteral("/slow"), [](const RecordedRequest&) {
        ScriptedResponse reply;
        reply.body = "late";
        reply.delayMs = delayMs;
        return reply;
    });
    QElapsedTimer clock;
    // Started before the request is sent, so the measured time includes the whole delay. There is
    // no upper limit, as a busy machine may take longer.
    clock.start();

    const Answer answer = send(server, {"GET", "/slow", {}, {}});

    ASSERT_TRUE(answer.finished);
    EXPECT_EQ(answer.body, "late");
    EXPECT_GE(clock.elapsed(), delayMs);
}

TEST_F(TestServerTest, StoppingServerCutsADelayedReplyShort)
{
    TestServer& server = start();
    server.on("GET", QStringLiteral("/slow"), [](const RecordedRequest&) {
        ScriptedResponse reply;
        reply.delayMs = 60000;
        return reply;
    });
    // Sent without the fixture's send, which would block until the reply had finished.
    QNetworkReply* reply = network.get(QNetworkRequest(server.url(QStringLiteral("/slow"))));
    // The request must have reached the server before it is stopped; otherwise the test would see
    // a refused connection instead of a reply cut short.
    ASSERT_TRUE(server.waitForRequests(1));

    // Must return without waiting out the 60 seconds. The reference server dangles from here on.
    ownedServer.reset();
    const Answer answer = await(reply);

    ASSERT_TRUE(answer.finished);
    EXPECT_NE(answer.error, QNetworkReply::NoError);
}

using DroppedConnectionTest = zntest::TableTest<TestServerTest, QByteArray>;

TEST_P(DroppedConnectionTest, ClientSeesTheRemoteHostClose)
{
    TestServer& server = start();
    server.on(GetParam(), QStringLiteral("/api/v5/upload/U1"), [](const RecordedRequest&) {
        // The scripted body must not reach the client: dropping the connection takes precedence
        // over it.
        ScriptedResponse reply = ScriptedResponse::json({{"nextPart", 2}});
        reply.dropConnection = true;
        return reply;
    });

    const Answer answer = send(server, {GetParam(), "/api/v5/upload/U1", "block", {}});

    ASSERT_TRUE(answer.finished);
    EXPECT_EQ(answer.error, QNetworkReply::RemoteHostClosedError);
    EXPECT_TRUE(answer.body.isEmpty());
    // The request is recorded although it got no reply, and the client did not repeat it.
    EXPECT_EQ(server.requestCount(), 1);
}

INSTANTIATE_TEST_SUITE_P(Methods, DroppedConnectionTest, ::testing::Values("GET", "POST", "PUT"),
                         [](const auto& info) { return info.param.toStdString(); });

struct TlsRow
{
    const char* name;
    TestServer::Tls tls;
    bool trustOurCa;
    QNetworkReply::NetworkError error;
};

ZNTEST_PRINT_ROW_AS_ITS_NAME(TlsRow)

using TlsTest = zntest::TableTest<TestServerTest, TlsRow>;

// Both conditions are varied singly: the good certificate without our authority fails, and so does
// the other certificate with it. A failed handshake yields an error and an empty body.
TEST_P(TlsTest, HandshakeSucceedsOnlyWithOurCaAndTrustedCertificate)
{
    const TlsRow& row = GetParam();
    TestServer& server = start(row.tls);
    server.on("GET", QStringLiteral("/secure"), [](const RecordedRequest&) {
        ScriptedResponse reply;
        reply.body = "secret";
        return reply;
    });
    ASSERT_EQ(server.scheme(), QStringLiteral("https"));

    const Answer answer = send(server, {"GET", "/secure", {}, {}}, row.trustOurCa);

    ASSERT_TRUE(answer.finished);
    EXPECT_EQ(answer.error, row.error);
    EXPECT_EQ(answer.body, row.error == QNetworkReply::NoError ? "secret" : "");
}

INSTANTIATE_TEST_SUITE_P(
    Certificates, TlsTest,
    ::testing::Values(
        TlsRow{"TrustedWithOurCa", TestServer::Tls::Trusted, true, QNetworkReply::NoError},
        TlsRow{"TrustedWithoutOurCa", TestServer::Tls::Trusted, false,
               QNetworkReply::SslHandshakeFailedError},
        TlsRow{"UntrustedWithOurCa", TestServer::Tls::Untrusted, true,
               QNetworkReply::SslHandshakeFailedError}),
    zntest::RowName());

// Nothing has been sent at first, so the wait runs its 50 ms and reports false. After send the
// request is already recorded, 404 or not, and the same call succeeds.
TEST_F(TestServerTest, WaitForRequestsGivesUpAtItsDeadline)
{
    TestServer& server = start();
    EXPECT_FALSE(server.waitForRequests(1, 50));
    send(server, {"GET", "/", {}, {}});
    EXPECT_TRUE(server.waitForRequests(1, 50));
    server.clearRequests();
    EXPECT_EQ(server.requestCount(), 0);
}

} // namespace
