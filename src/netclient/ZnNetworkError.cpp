/*
 * Turns the outcome of a libcurl transfer into the number and the words that a reply carries. One
 * constant table pairs libcurl results with Qt network errors, and a linear search over it picks
 * the direct or the proxied column. A proxy that answered the tunnel request itself is judged by
 * its HTTP status instead, without the table. The text is built separately from the same result
 * code and rewords a few TLS failures by looking for known phrases in libcurl's message. Nothing
 * here keeps state between calls, so number and text can be asked for in either order.
 */
#include "netclient/ZnNetworkError.h"

#include <QNetworkReply>

namespace {

// One row of the table. The columns differ in just three rows: a failed connect, a timeout and an
// empty answer. A timeout, for example, is TimeoutError (4) on a direct transfer but
// ProxyTimeoutError (104) through a proxy.
struct Mapping
{
    // The search key. The first row that matches wins, so a second row for the same result would
    // never be reached.
    CURLcode result;
    QNetworkReply::NetworkError direct;
    // Must be filled in even where a proxy makes no difference, because a proxied transfer reads
    // this column alone; a member left out would become 0, which is NoError.
    QNetworkReply::NetworkError throughProxy;
};

// Where libcurl cannot tell the proxy's part from the server's, the second column says
// which one a proxied transfer blames.
constexpr Mapping mappings[] = {
    {CURLE_OK, QNetworkReply::NoError, QNetworkReply::NoError},
    {CURLE_UNSUPPORTED_PROTOCOL, QNetworkReply::ProtocolUnknownError,
     QNetworkReply::ProtocolUnknownError},
    {CURLE_URL_MALFORMAT, QNetworkReply::ProtocolInvalidOperationError,
     QNetworkReply::ProtocolInvalidOperationError},
    {CURLE_COULDNT_RESOLVE_PROXY, QNetworkReply::ProxyNotFoundError,
     QNetworkReply::ProxyNotFoundError},
    {CURLE_COULDNT_RESOLVE_HOST, QNetworkReply::HostNotFoundError,
     QNetworkReply::HostNotFoundError},
    {CURLE_COULDNT_CONNECT, QNetworkReply::ConnectionRefusedError,
     QNetworkReply::ProxyConnectionRefusedError},
    {CURLE_WEIRD_SERVER_REPLY, QNetworkReply::ProtocolFailure, QNetworkReply::ProtocolFailure},
    {CURLE_HTTP2, QNetworkReply::ProtocolFailure, QNetworkReply::ProtocolFailure},
    {CURLE_PARTIAL_FILE, QNetworkReply::RemoteHostClosedError,
     QNetworkReply::RemoteHostClosedError},
    {CURLE_WRITE_ERROR, QNetworkReply::ProtocolFailure, QNetworkReply::ProtocolFailure},
    {CURLE_READ_ERROR, QNetworkReply::UnknownNetworkError, QNetworkReply::UnknownNetworkError},
    {CURLE_OUT_OF_MEMORY, QNetworkReply::UnknownNetworkError, QNetworkReply::UnknownNetworkError},
    {CURLE_OPERATION_TIMEDOUT, QNetworkReply::TimeoutError, QNetworkReply::ProxyTimeoutError},
    {CURLE_RANGE_ERROR, QNetworkReply::ProtocolFailure, QNetworkReply::ProtocolFailure},
    {CURLE_SSL_CONNECT_ERROR, QNetworkReply::SslHandshakeFailedError,
     QNetworkReply::SslHandshakeFailedError},
    {CURLE_ABORTED_BY_CALLBACK, QNetworkReply::OperationCanceledError,
     QNetworkReply::OperationCanceledError},
    {CURLE_TOO_MANY_REDIRECTS, QNetworkReply::TooManyRedirectsError,
     QNetworkReply::TooManyRedirectsError},
    {CURLE_GOT_NOTHING, QNetworkReply::RemoteHostClosedError,
     QNetworkReply::ProxyConnectionClosedError},
    {CURLE_SSL_ENGINE_NOTFOUND, QNetworkReply::SslHandshakeFailedError,
     QNetworkReply::SslHandshakeFailedError},
    {CURLE_SSL_ENGINE_SETFAILED, QNetworkReply::SslHandshakeFailedError,
     QNetworkReply::SslHandshakeFailedError},
    {CURLE_SEND_ERROR, QNetworkReply::RemoteHostClosedError,
     QNetworkReply::RemoteHostClosedError},
    {CURLE_RECV_ERROR, QNetworkReply::RemoteHostClosedError,
     QNetworkReply::RemoteHostClosedError},
    {CURLE_SSL_CERTPROBLEM, QNetworkReply::SslHandshakeFailedError,
     QNetworkReply::SslHandshakeFailedError},
    {CURLE_SSL_CIPHER, QNetworkReply::SslHandshakeFailedError,
     QNetworkReply::SslHandshakeFailedError},
    {CURLE_PEER_FAILED_VERIFICATION, QNetworkReply::SslHandshakeFailedError,
     QNetworkReply::SslHandshakeFailedError},
    {CURLE_BAD_CONTENT_ENCODING, QNetworkReply::ProtocolFailure, QNetworkReply::ProtocolFailure},
    {CURLE_FILESIZE_EXCEEDED, QNetworkReply::ProtocolFailure, QNetworkReply::ProtocolFailure},
    {CURLE_USE_SSL_FAILED, QNetworkReply::SslHandshakeFailedError,
     QNetworkReply::SslHandshakeFailedError},
    {CURLE_SEND_FAIL_REWIND, QNetworkReply::UnknownNetworkError,
     QNetworkReply::UnknownNetworkError},
    {CURLE_SSL_ENGINE_INITFAILED, QNetworkReply::SslHandshakeFailedError,
     QNetworkReply::SslHandshakeFailedError},
    {CURLE_SSL_CACERT_BADFILE, QNetworkReply::SslHandshakeFailedError,
     QNetworkReply::SslHandshakeFailedError},
    {CURLE_SSL_SHUTDOWN_FAILED, QNetworkReply::SslHandshakeFailedError,
     QNetworkReply::SslHandshakeFailedError},
    {CURLE_AGAIN, QNetworkReply::UnknownNetworkError, QNetworkReply::UnknownNetworkError},
    {CURLE_SSL_CRL_BADFILE, QNetworkReply::SslHandshakeFailedError,
     QNetworkReply::SslHandshakeFailedError},
    {CURLE_SSL_ISSUER_ERROR, QNetworkReply::SslHandshakeFailedError,
     QNetworkReply::SslHandshakeFailedError},
    {CURLE_SSL_PINNEDPUBKEYNOTMATCH, QNetworkReply::SslHandshakeFailedError,
     QNetworkReply::SslHandshakeFailedError},
    {CURLE_SSL_INVALIDCERTSTATUS, QNetworkReply::SslHandshakeFailedError,
     QNetworkReply::SslHandshakeFailedError},
    {CURLE_HTTP2_STREAM, QNetworkReply::ProtocolFailure, QNetworkReply::ProtocolFailure},
    {CURLE_PROXY, QNetworkReply::UnknownProxyError, QNetworkReply::UnknownProxyError},
    {CURLE_SSL_CLIENTCERT, QNetworkReply::SslHandshakeFailedError,
     QNetworkReply::SslHandshakeFailedError},
};

} // namespace

// Success goes through the table like any failure: the CURLE_OK row gives 0, which the exchange
// reads as no error. Without that row a finished transfer would fall through to the fallback
// below.
int ZnNetworkError::fromCurl(CURLcode result, bool throughProxy)
{
    for (const Mapping& mapping : mappings) {
        if (mapping.result == result)
            return throughProxy ? mapping.throughProxy : mapping.direct;
    }
    // A result without a row still has to count as a failure, so it becomes 99 and not 0. A code
    // that a newer libcurl adds lands here until it gets its own row.
    return QNetworkReply::UnknownNetworkError;
}

int ZnNetworkError::fromTunnelStatus(long status)
{
    // Status 407 alone means the proxy wants credentials (105). Any other status, say 403 or 502,
    // counts as the proxy refusing the connection (101).
    return status == 407 ? QNetworkReply::ProxyAuthenticationRequiredError
                         : QNetworkReply::ProxyConnectionRefusedError;
}

// The checks run from the most specific phrase to the general text, and the first that fits
// returns. Each reworded message keeps libcurl's own text in brackets, so no detail is lost.
QString ZnNetworkError::textOf(CURLcode result, const char* errorBuffer)
{
    // The pointer is tested before its first byte, so both a null and an empty buffer fall back to
    // libcurl's general words. QString copies the bytes, so the result does not depend on the
    // buffer afterwards.
    const QString text = errorBuffer && *errorBuffer ? QString::fromUtf8(errorBuffer)
                                                     : QString::fromUtf8(curl_easy_strerror(result));
    // OpenSSL reads the first bytes of "HTTP/1.1 400" as a record of an unknown version.
    if (result == CURLE_SSL_CONNECT_ERROR && text.contains(QLatin1String("wrong version number")))
        return QStringLiteral("the peer does not speak TLS (%1)").arg(text);
    // A plain server that cannot read the handshake as a request may hang up without a word.
    if (result == CURLE_SSL_CONNECT_ERROR
        && (text.contains(QLatin1String("SSL_ERROR_SYSCALL")) || text.contains(QLatin1String("unexpected eof"))))
        return QStringLiteral("the peer hung up on the TLS handshake, as one that does not speak TLS does (%1)").arg(text);
    // The roots come from the host's settings; say which ones, as libcurl cannot.
    if (result == CURLE_SSL_CACERT_BADFILE)
        return QStringLiteral("the trusted CA certificates cannot be read: ZNTRANSFER_CA_FILE holds one that "
                              "does not parse, or the system's bundle is missing (%1)")
            .arg(text);
    // Handshake failures without a known phrase end up here too, with their text unchanged.
    return text;
}
