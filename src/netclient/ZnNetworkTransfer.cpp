#include "netclient/ZnNetworkTransfer.h"

#include "netclient/ZnBodySink.h"
#include "netclient/ZnBodySource.h"
#include "netclient/ZnNetworkError.h"
#include "netclient/ZnNetworkPool.h"
#include "netclient/ZnNetworkProxyLookup.h"
#include "netclient/ZnNetworkWireRequest.h"

#include <QNetworkReply>

namespace {

// libcurl's largest: one read from the file and one send hand half a block to the
// connection. 64 POSTs of 4 MiB over plain HTTP took 0.12 s where 512 KiB took 0.15 s
// (medians of seven runs), and a quarter less of the network thread's time.
constexpr long uploadBufferSize = 2 * 1024 * 1024;
// A reply kept in memory is copied once more, into the reply: a buffer that stays in the
// processor's cache makes that copy cheap. 512 KiB moved ranges at 0.73x curl's speed on
// loopback, 64 KiB at 0.93x.
constexpr long memoryReceiveBufferSize = 64 * 1024;
// A reply written into its file goes from the buffer to the file in one write a piece:
// fewer, larger ones. 52 ranges of 5 MiB over plain HTTP went at 1.14x curl's speed,
// in pieces of 64 KiB at 1.04x.
constexpr long fileReceiveBufferSize = 256 * 1024;

} // namespace

ZnNetworkTransfer::ZnNetworkTransfer(ZnNetworkSerial serial, const ZnNetworkWireRequest& wire,
                                     const ZnNetworkSettings& settings, int inactivityTimeout,
                                     qint64 replyLimit, ZnNetworkPool* pool, QObject* parent)
    : QObject(parent)
    , m_serial(serial)
    , m_settings(settings)
    , m_body(wire.body())
    , m_source(wire.bodySource())
    , m_sink(wire.bodySink())
    , m_replyLimit(replyLimit)
    , m_inactivityTimeout(inactivityTimeout)
    , m_pool(pool)
    , m_easy(curl_easy_init())
    , m_watchdog(inactivityTimeout, this)
{
    connect(&m_watchdog, &ZnNetworkWatchdog::expired, this, [this] {
        giveUp(QNetworkReply::TimeoutError,
               QStringLiteral("the transfer stalled: nothing or under 1 KiB a second moved "
                              "within %1 ms")
                   .arg(m_inactivityTimeout));
    });
    if (m_easy)
        configure(wire);
}

ZnNetworkTransfer::~ZnNetworkTransfer()
{
    if (m_inPool)
        m_pool->remove(this);
    curl_easy_cleanup(m_easy);
    curl_slist_free_all(m_headerLines);
}

ZnNetworkTransfer* ZnNetworkTransfer::of(CURL* easy)
{
    char* transfer = nullptr;
    curl_easy_getinfo(easy, CURLINFO_PRIVATE, &transfer);
    return reinterpret_cast<ZnNetworkTransfer*>(transfer);
}

void ZnNetworkTransfer::start()
{
    m_inPool = m_easy && m_pool->add(this);
    if (!m_inPool) {
        end(QNetworkReply::UnknownNetworkError, QStringLiteral("libcurl refused the transfer"));
        return;
    }
    m_watchdog.start();
}

void ZnNetworkTransfer::abort()
{
    giveUp(QNetworkReply::OperationCanceledError, QStringLiteral("cancelled"));
}

void ZnNetworkTransfer::complete(CURLcode result)
{
    m_inPool = false;
    end(errorOf(result), errorTextOf(result));
}

// A failed transfer keeps no body: a truncated one is never taken for an answer. What
// the transport saw is its error text instead.
ZnNetworkReply ZnNetworkTransfer::result() const
{
    long status = 0;
    curl_easy_getinfo(m_easy, CURLINFO_RESPONSE_CODE, &status);
    ZnNetworkReply reply(m_serial, m_error, static_cast<int>(status),
                         m_error == 0 ? m_reply : QByteArray(), m_replyHeaders);
    reply.setErrorString(m_errorText);
    if (m_error == 0)
        reply.setSunkBytes(m_sunkBytes);
    reply.setSinkFailed(m_sinkFailed);
    return reply;
}

bool ZnNetworkTransfer::requestWentOut() const
{
    long requestBytes = 0;
    curl_off_t bodyBytes = 0;
    curl_easy_getinfo(m_easy, CURLINFO_REQUEST_SIZE, &requestBytes);
    curl_easy_getinfo(m_easy, CURLINFO_SIZE_UPLOAD_T, &bodyBytes);
    return requestBytes > 0 || bodyBytes > 0;
}

void ZnNetworkTransfer::configure(const ZnNetworkWireRequest& wire)
{
    curl_easy_setopt(m_easy, CURLOPT_PRIVATE, this);
    curl_easy_setopt(m_easy, CURLOPT_ERRORBUFFER, m_errorBuffer);
    curl_easy_setopt(m_easy, CURLOPT_SHARE, m_pool->share());
    curl_easy_setopt(m_easy, CURLOPT_URL, wire.url().constData());
    curl_easy_setopt(m_easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(m_easy, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(m_easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(m_easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(m_easy, CURLOPT_CUSTOMREQUEST, wire.verb().constData());
    // libcurl sends a request again by itself when a reused connection closes before an
    // answer; on a connection of its own, a request that may not be repeated never is.
    if (!wire.isRepeatable())
        curl_easy_setopt(m_easy, CURLOPT_FRESH_CONNECT, 1L);
    for (const QByteArray& line : wire.headerLines())
        m_headerLines = curl_slist_append(m_headerLines, line.constData());
    curl_easy_setopt(m_easy, CURLOPT_HTTPHEADER, m_headerLines);
    if (wire.carriesBody())
        configureBody();
    curl_easy_setopt(m_easy, CURLOPT_BUFFERSIZE, m_sink ? fileReceiveBufferSize : memoryReceiveBufferSize);
    curl_easy_setopt(m_easy, CURLOPT_UPLOAD_BUFFERSIZE, uploadBufferSize);
    curl_easy_setopt(m_easy, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(m_replyLimit));
    curl_easy_setopt(m_easy, CURLOPT_WRITEFUNCTION, &ZnNetworkTransfer::onBody);
    curl_easy_setopt(m_easy, CURLOPT_WRITEDATA, this);
    curl_easy_setopt(m_easy, CURLOPT_HEADERFUNCTION, &ZnNetworkTransfer::onHeader);
    curl_easy_setopt(m_easy, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(m_easy, CURLOPT_XFERINFOFUNCTION, &ZnNetworkTransfer::onProgress);
    curl_easy_setopt(m_easy, CURLOPT_XFERINFODATA, this);
    curl_easy_setopt(m_easy, CURLOPT_NOPROGRESS, 0L);
    m_settings.applyTlsTo(m_easy);
    const ZnNetworkProxyLookup proxy(QUrl::fromEncoded(wire.url()));
    proxy.applyTo(m_easy);
    m_throughProxy = proxy.isChosen();
}

void ZnNetworkTransfer::configureBody()
{
    if (!m_source) {
        curl_easy_setopt(m_easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(m_body.size()));
        curl_easy_setopt(m_easy, CURLOPT_POSTFIELDS, m_body.constData());
        return;
    }
    curl_easy_setopt(m_easy, CURLOPT_POST, 1L);
    curl_easy_setopt(m_easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(m_source->length()));
    curl_easy_setopt(m_easy, CURLOPT_READFUNCTION, &ZnNetworkTransfer::onBodyRead);
    curl_easy_setopt(m_easy, CURLOPT_READDATA, this);
    curl_easy_setopt(m_easy, CURLOPT_SEEKFUNCTION, &ZnNetworkTransfer::onBodySeek);
    curl_easy_setopt(m_easy, CURLOPT_SEEKDATA, this);
}

size_t ZnNetworkTransfer::onBodyRead(char* buffer, size_t size, size_t count, void* transfer)
{
    return static_cast<ZnNetworkTransfer*>(transfer)->readBody(buffer, size * count);
}

// libcurl rewinds when it sends the request again on a fresh connection.
int ZnNetworkTransfer::onBodySeek(void* transfer, curl_off_t offset, int origin)
{
    auto* const self = static_cast<ZnNetworkTransfer*>(transfer);
    if (origin != SEEK_SET || offset < 0 || offset > self->m_source->length())
        return CURL_SEEKFUNC_CANTSEEK;
    self->m_sourcePosition = offset;
    return CURL_SEEKFUNC_OK;
}

// A file that no longer holds the whole stretch ends the transfer: libcurl would otherwise
// wait for bytes that never come, and the service would take a short block.
size_t ZnNetworkTransfer::readBody(char* buffer, size_t capacity)
{
    const qint64 length = qMin<qint64>(static_cast<qint64>(capacity), m_source->length() - m_sourcePosition);
    if (length <= 0)
        return 0;
    if (!m_source->read(m_sourcePosition, buffer, length)) {
        m_sourceFailed = true;
        return CURL_READFUNC_ABORT;
    }
    m_sourcePosition += length;
    return static_cast<size_t>(length);
}

size_t ZnNetworkTransfer::onBody(char* data, size_t size, size_t count, void* transfer)
{
    const size_t length = size * count;
    return static_cast<ZnNetworkTransfer*>(transfer)->receive(data, length) ? length : 0;
}

size_t ZnNetworkTransfer::onHeader(char* data, size_t size, size_t count, void* transfer)
{
    const size_t length = size * count;
    static_cast<ZnNetworkTransfer*>(transfer)->receiveHeader(
        QByteArray(data, static_cast<int>(length)));
    return length;
}

int ZnNetworkTransfer::onProgress(void* transfer, curl_off_t, curl_off_t downloaded,
                                  curl_off_t, curl_off_t uploaded)
{
    static_cast<ZnNetworkTransfer*>(transfer)->m_watchdog.update(downloaded + uploaded);
    return 0;
}

// Nothing past the limit is kept: refusing the bytes makes libcurl end the transfer.
bool ZnNetworkTransfer::receive(const char* data, size_t length)
{
    if (sinks()) {
        if (m_sunkBytes + static_cast<qint64>(length) > m_replyLimit) {
            m_overLimit = true;
            return false;
        }
        if (!m_sink->write(m_sunkBytes, data, static_cast<qint64>(length))) {
            m_sinkFailed = true;
            return false;
        }
        m_sunkBytes += static_cast<qint64>(length);
        return true;
    }
    if (static_cast<qint64>(m_reply.size() + length) > m_replyLimit) {
        m_overLimit = true;
        m_reply.clear();
        return false;
    }
    if (m_reply.isEmpty())
        reserveForReply();
    m_reply.append(data, static_cast<int>(length));
    return true;
}

// Only the body of an answer that delivers what was asked for goes into the sink: an error
// page is no part of the file.
bool ZnNetworkTransfer::sinks()
{
    if (!m_sinking) {
        long status = 0;
        curl_easy_getinfo(m_easy, CURLINFO_RESPONSE_CODE, &status);
        m_sinking = m_sink && status >= 200 && status < 300;
    }
    return *m_sinking;
}

// A status line starts a new set of headers: those of an interim 1xx reply are dropped.
void ZnNetworkTransfer::receiveHeader(const QByteArray& line)
{
    if (line.startsWith("HTTP/")) {
        m_replyHeaders.clear();
        return;
    }
    const int colon = line.indexOf(':');
    if (colon <= 0)
        return;
    m_replyHeaders.append({line.left(colon).trimmed(), line.mid(colon + 1).trimmed()});
}

// A service announcing more than the limit never gets that much memory.
void ZnNetworkTransfer::reserveForReply()
{
    curl_off_t announced = -1;
    curl_easy_getinfo(m_easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced);
    if (announced > 0)
        m_reply.reserve(static_cast<int>(qMin<qint64>(announced, m_replyLimit)));
}

int ZnNetworkTransfer::errorOf(CURLcode result) const
{
    if (m_overLimit)
        return QNetworkReply::ProtocolFailure;
    if (m_sourceFailed)
        return QNetworkReply::UnknownContentError;
    long tunnelStatus = 0;
    curl_easy_getinfo(m_easy, CURLINFO_HTTP_CONNECTCODE, &tunnelStatus);
    if (result != CURLE_OK && tunnelStatus >= 300)
        return ZnNetworkError::fromTunnelStatus(tunnelStatus);
    return ZnNetworkError::fromCurl(result, m_throughProxy);
}

QString ZnNetworkTransfer::errorTextOf(CURLcode result) const
{
    if (m_overLimit || result == CURLE_FILESIZE_EXCEEDED)
        return QStringLiteral("the reply is longer than the %1 bytes it may bring").arg(m_replyLimit);
    if (m_sinkFailed)
        return QStringLiteral("the reply's body could not be written to its file");
    if (m_sourceFailed)
        return QStringLiteral("the request's body could not be read from its file");
    return result == CURLE_OK ? QString() : ZnNetworkError::textOf(result, m_errorBuffer);
}

void ZnNetworkTransfer::giveUp(int error, const QString& text)
{
    if (m_inPool) {
        m_pool->remove(this);
        m_inPool = false;
    }
    end(error, text);
}

// Runs from the pool, the watchdog or abort(); only the first end counts.
void ZnNetworkTransfer::end(int error, const QString& text)
{
    if (m_ended)
        return;
    m_ended = true;
    m_error = error;
    m_errorText = text;
    m_watchdog.stop();
    emit finished(this);
}
