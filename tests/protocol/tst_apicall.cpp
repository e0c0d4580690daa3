/*
 * Two table-driven suites pin down how ZnApiCall turns a task's address, an endpoint and a list of
 * ids into a request. The first compares the encoded result of url() with the row's text, or
 * expects an invalid URL where the row has none. The second goes through toRequest() at a fixed
 * time and checks that the URL's path, the uri header and the Authorization header all rest on the
 * same percent-encoded path. Both get their tasks from taskAt() and share the host, port and
 * endpoint constants.
 */
#include "protocol/ZnApiCall.h"
#include "support/QtPrinters.h"
#include "support/TableRows.h"

#include <zntransfer/ZnTransferTask.h>

#include <gtest/gtest.h>

#include <QDateTime>
#include <QStringList>
#include <QUrl>

// Where a call goes: the service's address from the task, the endpoint and its ids, each
// id one segment of the path whatever it holds.

namespace {

// Sets the address and the two keys and leaves the other fields at their defaults. The expected
// Authorization values in signedPathRows were computed with exactly these keys, so changing either
// one means computing those values again.
ZnTransferTask taskAt(const QString& host, const QString& port)
{
    ZnTransferTask task;
    task.scheme = QStringLiteral("http");
    task.host = host;
    task.port = port;
    task.accessKey = QStringLiteral("AK");
    task.secretKey = QStringLiteral("SK");
    return task;
}

// The row tables copy these strings during static initialisation, which runs in order of
// definition within a source file. They have to stay above the tables.
const QString local = QStringLiteral("127.0.0.1");
const QString port = QStringLiteral("8080");

struct UrlRow
{
    const char* name;
    QString host;
    QString port;
    QString endpoint;
    QStringList ids;
    // Already encoded text that follows the question mark. When it is empty, the expected URL has
    // no question mark either.
    QString query;
    QByteArray url;  // as it goes out; empty: the call is never sent
};

ZNTEST_PRINT_ROW_AS_ITS_NAME(UrlRow)

const QString query = QStringLiteral("/api/v5/query");
const QString download = QStringLiteral("/api/v5/download");

// A slash inside an id becomes %2F, so the four ".." of climbing_id stay plain text in one
// segment. A percent sign is encoded too: a%2Fb goes out as a%252Fb, and decoding it once gives
// the id back. An id that is just "." or ".." has no character to escape and would be read as a
// step in the path, so the call is expected to be refused. 65536 is one above the highest port.
const UrlRow urlRows[] = {
    {"plain_id", local, port, query, {"JobXY9"}, {}, "http://127.0.0.1:8080/api/v5/query/JobXY9"},
    {"two_ids", local, port, download, {"JobXY9", "ResFILE"}, {},
     "http://127.0.0.1:8080/api/v5/download/JobXY9/ResFILE"},
    {"characters_a_segment_may_hold", local, port, query, {"a-b_c.d~e!$&'()*+,;=:@f"}, {},
     "http://127.0.0.1:8080/api/v5/query/a-b_c.d~e!$&'()*+,;=:@f"},
    {"query_of_a_start_upload", local, port, QStringLiteral("/api/v5/upload"), {},
     QStringLiteral("md5=abc&size=3&type=docx&name=YS5kb2N4"),
     "http://127.0.0.1:8080/api/v5/upload?md5=abc&size=3&type=docx&name=YS5kb2N4"},
    {"ipv6_loopback", QStringLiteral("::1"), port, query, {"J1"}, {},
     "http://[::1]:8080/api/v5/query/J1"},
    {"ipv6_in_brackets", QStringLiteral("[::1]"), port, query, {"J1"}, {},
     "http://[::1]:8080/api/v5/query/J1"},
    {"ipv6_full", QStringLiteral("fe80::1:2"), port, query, {"J1"}, {},
     "http://[fe80::1:2]:8080/api/v5/query/J1"},
    {"port_with_leading_zero", local, QStringLiteral("08080"), query, {"J1"}, {},
     "http://127.0.0.1:8080/api/v5/query/J1"},
    {"climbing_id", local, port, query, {"../../../../etc/passwd"}, {},
     "http://127.0.0.1:8080/api/v5/query/..%2F..%2F..%2F..%2Fetc%2Fpasswd"},
    {"id_with_a_query", local, port, query, {"J1?b=c"}, {}, "http://127.0.0.1:8080/api/v5/query/J1%3Fb=c"},
    {"id_with_a_fragment", local, port, query, {"J1#x"}, {}, "http://127.0.0.1:8080/api/v5/query/J1%23x"},
    {"id_with_an_escape", local, port, query, {"a%2Fb"}, {}, "http://127.0.0.1:8080/api/v5/query/a%252Fb"},
    {"id_with_a_blank_and_umlaut", local, port, query, {QStringLiteral("a b\u00fc")}, {},
     "http://127.0.0.1:8080/api/v5/query/a%20b%C3%BC"},
    {"second_id_climbing", local, port, download, {"J1", "../../upload/U1"}, {},
     "http://127.0.0.1:8080/api/v5/download/J1/..%2F..%2Fupload%2FU1"},
    {"id_that_is_two_dots", local, port, query, {".."}, {}, {}},
    {"id_that_is_one_dot", local, port, download, {".", "R1"}, {}, {}},
    {"host_with_a_path", QStringLiteral("evil.example/x"), port, query, {"J1"}, {}, {}},
    {"no_host", QString(), port, query, {"J1"}, {}, {}},
    {"host_with_a_user", QStringLiteral("user@evil.example"), port, query, {"J1"}, {}, {}},
    {"port_not_a_number", local, QStringLiteral("80a"), query, {"J1"}, {}, {}},
    {"port_too_high", local, QStringLiteral("65536"), query, {"J1"}, {}, {}},
    {"port_with_a_path", local, QStringLiteral("80/x"), query, {"J1"}, {}, {}},
};

using UrlTest = ::testing::TestWithParam<UrlRow>;

TEST_P(UrlTest, GoesToTheEndpointWithEachIdOneSegment)
{
    const UrlRow& row = GetParam();
    ZnApiCall call(QStringLiteral("doQuery"), ZnNetworkRequest::Get, row.endpoint, row.ids);
    // The query is set on the call itself, apart from the ids, so its "=" and "&" must come
    // through unescaped.
    call.query = row.query;

    const QUrl url = call.url(taskAt(row.host, row.port));

    // A refused call shows itself only as an invalid URL. The remaining checks have nothing to
    // compare then, so the case ends here.
    if (row.url.isEmpty()) {
        EXPECT_FALSE(url.isValid()) << url.toEncoded().toStdString();
        return;
    }
    ASSERT_TRUE(url.isValid()) << url.errorString().toStdString();
    EXPECT_EQ(url.toEncoded(), row.url);
    // However the path reads, the network client finds the endpoint and as many segments
    // after it as there are ids.
    const QStringList segments = url.path(QUrl::FullyEncoded).split(QLatin1Char('/'));
    // For "/api/v5/download" with two ids: three slashes give four pieces, the first one empty,
    // and the ids make it six. Splitting the fully encoded path matters, because a decoded %2F
    // would count as a separator.
    EXPECT_EQ(segments.size(), row.endpoint.count(QLatin1Char('/')) + 1 + row.ids.size());
}

// googletest wants parameter names that are unique within the suite and made of letters, digits
// and underscores, so a new row's name has to keep to that.
INSTANTIATE_TEST_SUITE_P(Addresses, UrlTest, ::testing::ValuesIn(urlRows), zntest::RowName());

// --- Signed over the path as sent --------------------------------------------------------

struct SignedPathRow
{
    const char* name;
    ZnNetworkRequest::Method method;
    QString endpoint;
    QStringList ids;
    // The encoded path with its capitals kept, expected both in the URL and in the uri header.
    QString uri;
    QString authorization;
};

ZNTEST_PRINT_ROW_AS_ITS_NAME(SignedPathRow)

// The expected Authorization values were computed outside this code base, from the
// lower-cased canonical text, with:
//   printf '%s' "$text" | openssl dgst -sha1 -hmac SK | sed 's/^.*= //' | tr -d '\n' | base64 -w0
const SignedPathRow signedPathRows[] = {
    // get&/api/v5/query/..%2f..%2f..%2f..%2fetc%2fpasswd&tue, 05 mar 2024 14:07:09 gmt&tez-personal-pc
    {"climbing_id", ZnNetworkRequest::Get, query, {"../../../../etc/passwd"},
     "/api/v5/query/..%2F..%2F..%2F..%2Fetc%2Fpasswd",
     "TEZ:AK:NmIzOTQyOGM3MzMzMDY5NTQzZDIwZTcyZmUyNDA5YjVjMTNjODU3YQ=="},
    // get&/api/v5/download/j%3fb=c/r%23x&tue, 05 mar 2024 14:07:09 gmt&tez-personal-pc
    {"query_and_fragment_in_ids", ZnNetworkRequest::Get, download, {"J?b=c", "R#x"},
     "/api/v5/download/J%3Fb=c/R%23x", "TEZ:AK:MTUwZDkyN2JkZjkxNzI3OTE1YWEzYzQxM2E5OTRjOGM1MTE4N2MyMw=="},
    // delete&/api/v5/cancel/a%252fb&tue, 05 mar 2024 14:07:09 gmt&tez-personal-pc
    {"escape_in_an_id", ZnNetworkRequest::Delete, QStringLiteral("/api/v5/cancel"), {"a%2Fb"},
     "/api/v5/cancel/a%252Fb", "TEZ:AK:NTU0YmNmY2E4NzAwNDJiYTUzNTZhZjY1YmQyNzVlZGJjZGQzZDk3MA=="},
};

using SignedPathTest = ::testing::TestWithParam<SignedPathRow>;

TEST_P(SignedPathTest, SignatureAndUriNameThePathAsSent)
{
    const SignedPathRow& row = GetParam();
    // The time is part of the signed text, so it has to be fixed for the signature to be
    // comparable.
    const QDateTime tuesdayAfternoon(QDate(2024, 3, 5), QTime(14, 7, 9), Qt::UTC);
    const ZnTransferTask task = taskAt(local, port);

    const ZnNetworkRequest request = ZnApiCall(QStringLiteral("doCall"), row.method, row.endpoint, row.ids)
                                         .toRequest(task, tuesdayAfternoon);

    // Without FullyEncoded, path() would decode the escapes, and a%252Fb would come back as a%2Fb.
    EXPECT_EQ(request.url().path(QUrl::FullyEncoded), row.uri);
    EXPECT_EQ(request.headers().value(QStringLiteral("uri")).toString(), row.uri);
    // The signature covers the lower-cased path while the header keeps its capitals: %2F is sent
    // but %2f is signed.
    EXPECT_EQ(request.headers().value(QStringLiteral("Authorization")).toString(), row.authorization);
}

INSTANTIATE_TEST_SUITE_P(Ids, SignedPathTest, ::testing::ValuesIn(signedPathRows), zntest::RowName());

} // namespace
