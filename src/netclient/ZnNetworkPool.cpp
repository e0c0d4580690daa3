#include "netclient/ZnNetworkPool.h"

#include "netclient/ZnNetworkTransfer.h"

#include <QSocketNotifier>

#include <algorithm>
#include <limits>
#include <mutex>

namespace {

void initialiseCurlOnce()
{
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

CURLM* newMulti()
{
    initialiseCurlOnce();
    return curl_multi_init();
}

CURLSH* newShare()
{
    initialiseCurlOnce();
    CURLSH* share = curl_share_init();
    if (!share)
        return nullptr;
    if (curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION) != CURLSHE_OK
        || curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS) != CURLSHE_OK) {
        curl_share_cleanup(share);
        return nullptr;
    }
    return share;
}

// libcurl may ask for a timeout longer than a QTimer takes.
int timerInterval(long timeoutMs)
{
    return static_cast<int>(std::min<long>(timeoutMs, std::numeric_limits<int>::max()));
}

} // namespace

// The notifiers of one socket, one per direction libcurl waits for. A notifier is never
// deleted at once: libcurl may drop its socket from inside that notifier's signal.
class ZnNetworkPool::SocketWatch
{
public:
    SocketWatch(ZnNetworkPool* pool, curl_socket_t socket)
        : m_pool(pool)
        , m_socket(socket)
    {
    }
    ~SocketWatch()
    {
        retire(m_read);
        retire(m_write);
    }

    void waitFor(int what)
    {
        enable(m_read, QSocketNotifier::Read, CURL_CSELECT_IN,
               what == CURL_POLL_IN || what == CURL_POLL_INOUT);
        enable(m_write, QSocketNotifier::Write, CURL_CSELECT_OUT,
               what == CURL_POLL_OUT || what == CURL_POLL_INOUT);
    }

private:
    void enable(QSocketNotifier*& notifier, QSocketNotifier::Type type, int events, bool on)
    {
        if (!notifier && on) {
            notifier = new QSocketNotifier(static_cast<qintptr>(m_socket), type, m_pool);
            ZnNetworkPool* pool = m_pool;
            const curl_socket_t socket = m_socket;
            connect(notifier, &QSocketNotifier::activated, pool,
                    [pool, socket, events] { pool->act(socket, events); });
        }
        if (notifier)
            notifier->setEnabled(on);
    }

    static void retire(QSocketNotifier* notifier)
    {
        if (!notifier)
            return;
        notifier->setEnabled(false);
        notifier->disconnect();
        notifier->deleteLater();
    }

    ZnNetworkPool* const m_pool;
    const curl_socket_t m_socket;
    QSocketNotifier* m_read = nullptr;
    QSocketNotifier* m_write = nullptr;
};

ZnNetworkPool::ZnNetworkPool(QObject* parent)
    : QObject(parent)
    , m_multi(newMulti())
    , m_share(newShare())
    , m_timer(this)
{
    m_timer.setSingleShot(true);
    connect(&m_timer, &QTimer::timeout, this, [this] { act(CURL_SOCKET_TIMEOUT, 0); });
    // A multi handle that cannot tell its sockets and timeouts would never move a byte.
    m_usable = m_multi
               && curl_multi_setopt(m_multi, CURLMOPT_SOCKETFUNCTION, &ZnNetworkPool::onSocket)
                      == CURLM_OK
               && curl_multi_setopt(m_multi, CURLMOPT_SOCKETDATA, this) == CURLM_OK
               && curl_multi_setopt(m_multi, CURLMOPT_TIMERFUNCTION, &ZnNetworkPool::onTimer)
                      == CURLM_OK
               && curl_multi_setopt(m_multi, CURLMOPT_TIMERDATA, this) == CURLM_OK;
}

// Closing the cached connections still reports their sockets, while the watches can be
// dropped. The share goes last: the cached connections hold its sessions.
ZnNetworkPool::~ZnNetworkPool()
{
    curl_multi_cleanup(m_multi);
    curl_share_cleanup(m_share);
}

bool ZnNetworkPool::add(ZnNetworkTransfer* transfer)
{
    if (!m_usable || curl_multi_add_handle(m_multi, transfer->handle()) != CURLM_OK)
        return false;
    m_transfers.insert(transfer);
    return true;
}

// Fails only for a handle the multi handle does not hold, which is then out already.
void ZnNetworkPool::remove(ZnNetworkTransfer* transfer)
{
    m_transfers.remove(transfer);
    curl_multi_remove_handle(m_multi, transfer->handle());
}

int ZnNetworkPool::onSocket(CURL*, curl_socket_t socket, int what, void* pool, void* watch)
{
    static_cast<ZnNetworkPool*>(pool)->watch(socket, what, static_cast<SocketWatch*>(watch));
    return 0;
}

// libcurl asks not to be called back from inside this callback: the timer only arms.
int ZnNetworkPool::onTimer(CURLM*, long timeoutMs, void* pool)
{
    QTimer& timer = static_cast<ZnNetworkPool*>(pool)->m_timer;
    if (timeoutMs < 0)
        timer.stop();
    else
        timer.start(timerInterval(timeoutMs));
    return 0;
}

void ZnNetworkPool::watch(curl_socket_t socket, int what, SocketWatch* watch)
{
    if (what == CURL_POLL_REMOVE) {
        delete watch;
        curl_multi_assign(m_multi, socket, nullptr);
        return;
    }
    if (!watch) {
        watch = new SocketWatch(this, socket);
        // Only a socket libcurl does not know is refused; it will never report it again.
        if (curl_multi_assign(m_multi, socket, watch) != CURLM_OK) {
            delete watch;
            return;
        }
    }
    watch->waitFor(what);
}

void ZnNetworkPool::act(curl_socket_t socket, int events)
{
    int running = 0;
    if (curl_multi_socket_action(m_multi, socket, events, &running) != CURLM_OK) {
        failAll();
        return;
    }
    completeDone();
}

void ZnNetworkPool::completeDone()
{
    int queued = 0;
    while (CURLMsg* message = curl_multi_info_read(m_multi, &queued)) {
        if (message->msg != CURLMSG_DONE)
            continue;
        CURL* const easy = message->easy_handle;
        const CURLcode result = message->data.result;
        ZnNetworkTransfer* const transfer = ZnNetworkTransfer::of(easy);
        remove(transfer);
        transfer->complete(result);
    }
}

// libcurl could not drive its transfers (out of memory, or a broken multi handle): each
// one ends now rather than waiting for its watchdog.
void ZnNetworkPool::failAll()
{
    const QSet<ZnNetworkTransfer*> transfers = m_transfers;
    for (ZnNetworkTransfer* transfer : transfers) {
        remove(transfer);
        transfer->complete(CURLE_OUT_OF_MEMORY);
    }
}
