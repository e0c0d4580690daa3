#include "ZnHttpServer.h"

#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QFile>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#if defined(Q_OS_WIN)
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <fcntl.h>
#include <csignal>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace {

// The longest the loop waits before it looks at the request heads' deadlines again.
constexpr int loopTickMs = 50;
// While a request's body or reply moves, a pause of this long ends the connection.
constexpr unsigned transferIdleSeconds = 5;
constexpr size_t readChunkBytes = 64 * 1024;
// The read buffer grows by this much at a time, up to what the connection's memory allows:
// a body then arrives in pieces of about half that memory, not of a few KiB.
constexpr size_t readBufferIncrement = 32 * 1024;

QString addressOf(MHD_Connection* connection)
{
    const MHD_ConnectionInfo* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
    if (!info || !info->client_addr)
        return QString();
    char text[INET6_ADDRSTRLEN] = {};
    const sockaddr* address = info->client_addr;
    if (address->sa_family == AF_INET)
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(address)->sin_addr, text, sizeof(text));
    else if (address->sa_family == AF_INET6)
        inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr, text, sizeof(text));
    return QString::fromLatin1(text);
}

MHD_Result collectHeader(void* headers, MHD_ValueKind, const char* name, const char* value)
{
    static_cast<QHash<QByteArray, QByteArray>*>(headers)->insert(QByteArray(name).toLower(), QByteArray(value ? value : ""));
    return MHD_YES;
}

MHD_Result collectParameter(void* parameters, MHD_ValueKind, const char* name, const char* value)
{
    static_cast<QHash<QString, QString>*>(parameters)
        ->insert(QString::fromUtf8(name), QString::fromUtf8(value ? value : ""));
    return MHD_YES;
}

// A reply body read piece by piece, from memory or from a file: for a reply whose
// connection is to end after some of its bytes.
struct BodySource
{
    QByteArray bytes;
    std::unique_ptr<QFile> file;
    qint64 fileOffset = 0;
    qint64 limit = 0;  // bytes given before the source reports an error

    ssize_t read(uint64_t position, char* buffer, size_t room)
    {
        const qint64 at = static_cast<qint64>(position);
        if (at >= limit)
            return MHD_CONTENT_READER_END_WITH_ERROR;
        const qint64 wanted = qMin<qint64>(static_cast<qint64>(room), limit - at);
        if (!file) {
            std::memcpy(buffer, bytes.constData() + at, static_cast<size_t>(wanted));
            return static_cast<ssize_t>(wanted);
        }
        if (!file->seek(fileOffset + at))
            return MHD_CONTENT_READER_END_WITH_ERROR;
        const qint64 got = file->read(buffer, wanted);
        return got > 0 ? static_cast<ssize_t>(got) : MHD_CONTENT_READER_END_WITH_ERROR;
    }
};

ssize_t readBody(void* source, uint64_t position, char* buffer, size_t room)
{
    return static_cast<BodySource*>(source)->read(position, buffer, room);
}

void freeBody(void* source)
{
    delete static_cast<BodySource*>(source);
}

} // namespace

// One accepted socket, from its accept to its close.
struct ZnHttpServer::Connection
{
    MHD_Connection* connection = nullptr;
    QString address;
    bool withinBound = true;
    QDeadlineTimer headDeadline;
    bool cut = false;
};

// One request on a connection, from its head to the end of its reply.
struct ZnHttpServer::Exchange
{
    ZnHttpRequest request;
    QElapsedTimer timer;
    bool admitted = false;
    bool handled = false;
    bool answered = false;
    std::function<void(ZnHttpResponse& response)> finish;  // of the hold the request is in
};

ZnHttpServer::ZnHttpServer(const Settings& settings, const Handlers& handlers)
    : m_settings(settings)
    , m_handlers(handlers)
{
}

ZnHttpServer::~ZnHttpServer()
{
    stop();
}

bool ZnHttpServer::start(QString* error)
{
#if defined(Q_OS_LINUX)
    if (!m_wakeup.isValid()) {
        *error = QStringLiteral("the HTTP server cannot make a wake-up channel for its event loop");
        return false;
    }
#endif
    const qintptr socket = listen(error);
    if (socket < 0)
        return false;
    const bool tls = !m_settings.tlsCertificate.isEmpty();
    unsigned flags = MHD_USE_EPOLL | MHD_ALLOW_SUSPEND_RESUME | MHD_USE_ITC;
    if (tls)
        flags |= MHD_USE_TLS;
    if (m_settings.address.contains(QLatin1Char(':')))
        flags |= MHD_USE_IPv6;
    std::vector<MHD_OptionItem> options{
        {MHD_OPTION_LISTEN_SOCKET, static_cast<intptr_t>(socket), nullptr},
        {MHD_OPTION_CONNECTION_MEMORY_LIMIT, static_cast<intptr_t>(m_settings.headerMemory), nullptr},
        {MHD_OPTION_CONNECTION_MEMORY_INCREMENT, static_cast<intptr_t>(readBufferIncrement), nullptr},
        {MHD_OPTION_CONNECTION_LIMIT, static_cast<intptr_t>(m_settings.maxConnections), nullptr},
        {MHD_OPTION_PER_IP_CONNECTION_LIMIT, static_cast<intptr_t>(m_settings.maxConnectionsPerAddress), nullptr},
        {MHD_OPTION_CONNECTION_TIMEOUT, static_cast<intptr_t>(m_settings.idleSeconds), nullptr},
        {MHD_OPTION_NOTIFY_COMPLETED, reinterpret_cast<intptr_t>(&completedCallback), this},
        {MHD_OPTION_NOTIFY_CONNECTION, reinterpret_cast<intptr_t>(&connectionCallback), this},
#if !defined(Q_OS_WIN)
        // The loop's thread blocks SIGPIPE, so a file's slice may go out with sendfile().
        {MHD_OPTION_SIGPIPE_HANDLED_BY_APP, 1, nullptr},
#endif
    };
    if (tls) {
        options.push_back({MHD_OPTION_HTTPS_MEM_CERT, 0, const_cast<char*>(m_settings.tlsCertificate.constData())});
        options.push_back({MHD_OPTION_HTTPS_MEM_KEY, 0, const_cast<char*>(m_settings.tlsKey.constData())});
    }
    options.push_back({MHD_OPTION_END, 0, nullptr});
    m_daemon = MHD_start_daemon(flags, 0, nullptr, nullptr, &accessCallback, this, MHD_OPTION_ARRAY, options.data(),
                                MHD_OPTION_END);
    if (!m_daemon) {
#if defined(Q_OS_WIN)
        closesocket(static_cast<SOCKET>(socket));
#else
        ::close(static_cast<int>(socket));
#endif
        *error = tls ? QStringLiteral("the TLS certificate or key cannot be used")
                     : QStringLiteral("the HTTP server did not start");
        return false;
    }
    m_quit = false;
    m_loop = std::thread([this] { runLoop(); });
    m_holds = std::thread([this] { runHolds(); });
    return true;
}

void ZnHttpServer::stop()
{
    if (!m_daemon)
        return;
    resumeAllHeld();
    if (m_holds.joinable())
        m_holds.join();
    m_quit = true;
    m_wakeup.wake();
    if (m_loop.joinable())
        m_loop.join();
    MHD_stop_daemon(m_daemon);
    m_daemon = nullptr;
}

void ZnHttpServer::wake()
{
    {
        std::lock_guard<std::mutex> lock(m_holdMutex);
        m_changed = true;
    }
    m_holdChanged.notify_all();
}

// The service's own listening socket: its errors are the service's to report, and a
// burst of clients connecting at once is queued whole.
qintptr ZnHttpServer::listen(QString* error)
{
    const QByteArray host = m_settings.address.toLatin1();
    sockaddr_storage address{};
    socklen_t length = 0;
    auto* v4 = reinterpret_cast<sockaddr_in*>(&address);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&address);
    if (inet_pton(AF_INET, host.constData(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(m_settings.port);
        length = sizeof(sockaddr_in);
    } else if (inet_pton(AF_INET6, host.constData(), &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(m_settings.port);
        length = sizeof(sockaddr_in6);
    }
    const QString cannotListen = QStringLiteral("cannot listen on %1 port %2").arg(m_settings.address).arg(m_settings.port);
    if (length == 0) {
        *error = cannotListen + QStringLiteral(": not an IP address");
        return -1;
    }
    const auto socket = ::socket(address.ss_family, SOCK_STREAM, 0);
#if defined(Q_OS_WIN)
    const bool invalid = socket == INVALID_SOCKET;
#else
    const bool invalid = socket < 0;
#endif
    if (invalid) {
        *error = cannotListen;
        return -1;
    }
    int yes = 1;
#if defined(Q_OS_WIN)
    setsockopt(socket, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&yes), sizeof(yes));
#else
    // Without SO_REUSEPORT a second service on the same port fails to bind instead of sharing it.
    setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
#endif
    if (::bind(socket, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(socket, SOMAXCONN) != 0) {
#if defined(Q_OS_WIN)
        const bool inUse = WSAGetLastError() == WSAEADDRINUSE;
#else
        const bool inUse = errno == EADDRINUSE;
#endif
        const QString reason = inUse ? QStringLiteral(": address already in use") : QString();
#if defined(Q_OS_WIN)
        closesocket(socket);
#else
        ::close(socket);
#endif
        *error = cannotListen + reason;
        return -1;
    }
    sockaddr_storage bound{};
    socklen_t boundLength = sizeof(bound);
    ::getsockname(socket, reinterpret_cast<sockaddr*>(&bound), &boundLength);
    m_port = ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port
                                               : reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
    return static_cast<qintptr>(socket);
}

// Every callback of the library runs here, on this one thread.
void ZnHttpServer::runLoop()
{
#if !defined(Q_OS_WIN)
    // A client that goes away in the middle of a file sent by sendfile() raises SIGPIPE in
    // this thread; blocked here, it ends only that connection, never the process.
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
#endif
    while (!m_quit) {
        serveOnce();
        cutSlowHeads();
    }
    // The replies of the requests held last are on their way.
    MHD_run_wait(m_daemon, 0);
}

// Waits for a socket of the library's, its next timeout, the next look at the request
// heads' deadlines or a wake-up, then serves what is ready. The library wakes only
// threads of its own when a connection is resumed; a loop of ours is woken here, so that
// a held request is answered as soon as it is resumed, not at the loop's next tick.
void ZnHttpServer::serveOnce()
{
#if defined(Q_OS_LINUX)
    const MHD_DaemonInfo* events = MHD_get_daemon_info(m_daemon, MHD_DAEMON_INFO_EPOLL_FD);
    pollfd ready[] = {{events ? events->epoll_fd : -1, POLLIN, 0}, {m_wakeup.descriptor(), POLLIN, 0}};
    if (::poll(ready, 2, waitMs()) > 0 && (ready[1].revents & POLLIN))
        m_wakeup.clear();
    MHD_run(m_daemon);
#else
    MHD_run_wait(m_daemon, loopTickMs);
#endif
}

#if defined(Q_OS_LINUX)
// The library's own timeout, when it has one sooner than the tick: 0 while it has data
// in hand already.
int ZnHttpServer::waitMs() const
{
    MHD_UNSIGNED_LONG_LONG timeout = 0;
    if (MHD_get_timeout(m_daemon, &timeout) != MHD_YES)
        return loopTickMs;
    return static_cast<int>(qMin<MHD_UNSIGNED_LONG_LONG>(timeout, loopTickMs));
}
#endif

// A request head that has not arrived by its deadline ends its connection, however
// steadily its bytes trickle in: the library's own timeout counts only silence.
void ZnHttpServer::cutSlowHeads()
{
    for (auto it = m_awaitingHead.begin(); it != m_awaitingHead.end();) {
        Connection* connection = *it;
        if (!connection->headDeadline.hasExpired()) {
            ++it;
            continue;
        }
        const MHD_ConnectionInfo* info = MHD_get_connection_info(connection->connection, MHD_CONNECTION_INFO_CONNECTION_FD);
        if (info) {
#if defined(Q_OS_WIN)
            ::shutdown(info->connect_fd, SD_BOTH);
#else
            ::shutdown(info->connect_fd, SHUT_RDWR);
#endif
        }
        connection->cut = true;
        it = m_awaitingHead.erase(it);
    }
}

// The held requests' own thread: it resumes each once it is ready or its deadline has
// passed, and sleeps until the next deadline or a wake() in between.
void ZnHttpServer::runHolds()
{
    std::unique_lock<std::mutex> lock(m_holdMutex);
    while (!m_stopping) {
        std::vector<Held> due;
        QDeadlineTimer next = QDeadlineTimer::Forever;
        for (auto it = m_held.begin(); it != m_held.end();) {
            if (it->hold.deadline.hasExpired() || (it->hold.ready && it->hold.ready())) {
                due.push_back(*it);
                it = m_held.erase(it);
            } else {
                next = std::min(next, it->hold.deadline);
                ++it;
            }
        }
        m_changed = false;
        lock.unlock();
        for (const Held& held : due)
            MHD_resume_connection(held.connection);
        if (!due.empty())
            m_wakeup.wake();
        lock.lock();
        if (m_changed || m_stopping)
            continue;
        if (next.isForever())
            m_holdChanged.wait(lock);
        else
            m_holdChanged.wait_for(lock, std::chrono::milliseconds(qMax<qint64>(1, next.remainingTime())));
    }
}

bool ZnHttpServer::holdIfAllowed(MHD_Connection* connection, Exchange* exchange, const ZnHttpResponse::Hold& hold)
{
    {
        std::lock_guard<std::mutex> lock(m_holdMutex);
        if (m_stopping)
            return false;
        if (hold.counted) {
            const auto counted = std::count_if(m_held.begin(), m_held.end(), [](const Held& held) { return held.hold.counted; });
            if (!exchange->request.mayHold || counted >= m_settings.maxHeld)
                return false;
        }
        MHD_suspend_connection(connection);
        exchange->finish = hold.finish;
        m_held.push_back({connection, exchange, hold});
        if (hold.counted)
            exchange->request.mayHold = false;
        m_changed = true;
    }
    m_holdChanged.notify_all();
    return true;
}

void ZnHttpServer::resumeAllHeld()
{
    std::vector<Held> held;
    {
        std::lock_guard<std::mutex> lock(m_holdMutex);
        m_stopping = true;
        held.swap(m_held);
    }
    m_holdChanged.notify_all();
    for (const Held& one : held) {
        one.exchange->request.mayHold = false;
        MHD_resume_connection(one.connection);
    }
    m_wakeup.wake();
}

MHD_Result ZnHttpServer::onRequest(MHD_Connection* connection, const char* url, const char* method,
                                   const char* uploadData, size_t* uploadDataSize, void** requestContext)
{
    auto* exchange = static_cast<Exchange*>(*requestContext);
    if (!exchange) {
        exchange = new Exchange;
        *requestContext = exchange;
        return beginExchange(connection, url, method, exchange);
    }
    if (exchange->answered)
        return MHD_YES;
    if (*uploadDataSize > 0) {
        exchange->request.body.append(uploadData, static_cast<int>(*uploadDataSize));
        *uploadDataSize = 0;
        return MHD_YES;
    }
    return answer(connection, exchange);
}

// The head is in and no byte of the body has been read: the service may refuse it now.
MHD_Result ZnHttpServer::beginExchange(MHD_Connection* connection, const char* url, const char* method,
                                       Exchange* exchange)
{
    exchange->timer.start();
    const MHD_ConnectionInfo* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
    auto* socket = info ? static_cast<Connection*>(info->socket_context) : nullptr;
    if (socket)
        m_awaitingHead.erase(socket);
    MHD_set_connection_option(connection, MHD_CONNECTION_OPTION_TIMEOUT, qMax(transferIdleSeconds, unsigned(m_settings.idleSeconds)));

    ZnHttpRequest& request = exchange->request;
    request.method = method;
    request.path = QString::fromUtf8(url);
    MHD_get_connection_values(connection, MHD_HEADER_KIND, &collectHeader, &request.headers);
    MHD_get_connection_values(connection, MHD_GET_ARGUMENT_KIND, &collectParameter, &request.parameters);
    request.remoteAddress = socket ? socket->address : addressOf(connection);
    request.connectionWithinBound = !socket || socket->withinBound;

    ZnHttpResponse refusal;
    if (!m_handlers.admit(request, refusal))
        return queue(connection, exchange, refusal);
    exchange->admitted = true;
    // Admitted, its length is within what its route takes: the body is read into one buffer
    // of its size, never moved as it grows.
    bool known = false;
    const qint64 length = request.header("Content-Length").toLongLong(&known);
    if (known && length > 0)
        request.body.reserve(static_cast<int>(length));
    return MHD_YES;
}

MHD_Result ZnHttpServer::answer(MHD_Connection* connection, Exchange* exchange)
{
    ZnHttpResponse response;
    if (exchange->finish) {
        const auto finish = std::move(exchange->finish);
        exchange->finish = nullptr;
        finish(response);
        return queue(connection, exchange, response);
    }
    exchange->handled = true;
    m_handlers.handle(exchange->request, response);
    if (response.hold) {
        if (holdIfAllowed(connection, exchange, *response.hold))
            return MHD_YES;
        // Work elsewhere cannot be held for (the server is stopping): its answer as it is.
        if (response.hold->finish) {
            const auto finish = response.hold->finish;
            response = ZnHttpResponse();
            finish(response);
            return queue(connection, exchange, response);
        }
        // Beyond the bound of held requests: answered at once.
        exchange->request.mayHold = false;
        response = ZnHttpResponse();
        m_handlers.handle(exchange->request, response);
    }
    return queue(connection, exchange, response);
}

MHD_Result ZnHttpServer::queue(MHD_Connection* connection, Exchange* exchange, const ZnHttpResponse& response)
{
    exchange->answered = true;
    if (response.hangUp) {
        m_handlers.answered(exchange->request, response, exchange->timer.elapsed());
        return MHD_NO;
    }
    MHD_Response* reply = makeReply(response);
    if (!reply)
        return MHD_NO;
    if (!response.contentType.isEmpty())
        MHD_add_response_header(reply, MHD_HTTP_HEADER_CONTENT_TYPE, response.contentType.constData());
    for (const auto& [name, value] : response.headers)
        MHD_add_response_header(reply, name.constData(), value.constData());
    if (response.closeConnection)
        MHD_add_response_header(reply, MHD_HTTP_HEADER_CONNECTION, "close");
    const MHD_Result queued = MHD_queue_response(connection, static_cast<unsigned>(response.status), reply);
    MHD_destroy_response(reply);
    m_handlers.answered(exchange->request, response, exchange->timer.elapsed());
    return queued;
}

// A whole slice of a file goes straight from its descriptor; a body to be cut short, or a
// file where descriptors cannot be handed over, piece by piece; the rest from memory.
MHD_Response* ZnHttpServer::makeReply(const ZnHttpResponse& response)
{
    const qint64 length = response.bodyLength();
#if !defined(Q_OS_WIN)
    if (response.file && !response.dropAfterBytes && length > 0) {
        const int fd = ::open(QFile::encodeName(response.file->path).constData(), O_RDONLY | O_CLOEXEC);
        return fd < 0 ? nullptr
                      : MHD_create_response_from_fd_at_offset64(static_cast<uint64_t>(length), fd,
                                                                 static_cast<uint64_t>(response.file->offset));
    }
#endif
    if (!response.dropAfterBytes && !response.file)
        return MHD_create_response_from_buffer(static_cast<size_t>(response.body.size()),
                                               const_cast<char*>(response.body.constData()), MHD_RESPMEM_MUST_COPY);
    auto source = std::make_unique<BodySource>();
    source->bytes = response.body;
    source->limit = qMin(length, response.dropAfterBytes.value_or(length));
    if (response.file) {
        source->file = std::make_unique<QFile>(response.file->path);
        source->fileOffset = response.file->offset;
        if (!source->file->open(QIODevice::ReadOnly))
            source->limit = 0;
    }
    MHD_Response* reply = MHD_create_response_from_callback(static_cast<uint64_t>(length), readChunkBytes, &readBody,
                                                            source.get(), &freeBody);
    if (reply)
        source.release();
    return reply;
}

// The connection waits for its next request: its head has the deadline from now, after
// the keep-alive time an idle connection may wait.
void ZnHttpServer::onRequestEnded(MHD_Connection* connection, void** requestContext, bool completed)
{
    const std::unique_ptr<Exchange> exchange(static_cast<Exchange*>(*requestContext));
    *requestContext = nullptr;
    if (exchange && exchange->admitted && !exchange->handled)
        m_handlers.abandoned(exchange->request);
    const MHD_ConnectionInfo* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
    auto* socket = info ? static_cast<Connection*>(info->socket_context) : nullptr;
    if (!socket || !completed || socket->cut)
        return;
    MHD_set_connection_option(connection, MHD_CONNECTION_OPTION_TIMEOUT, unsigned(m_settings.idleSeconds));
    socket->headDeadline.setRemainingTime(qint64(m_settings.idleSeconds) * 1000 + m_settings.headerTimeoutMs);
    m_awaitingHead.insert(socket);
}

void ZnHttpServer::onConnection(MHD_Connection* connection, void** socketContext, bool started)
{
    if (started) {
        auto* socket = new Connection;
        socket->connection = connection;
        socket->address = addressOf(connection);
        socket->withinBound = m_handlers.connectionOpened(socket->address);
        socket->headDeadline.setRemainingTime(m_settings.headerTimeoutMs);
        m_awaitingHead.insert(socket);
        *socketContext = socket;
        return;
    }
    auto* socket = static_cast<Connection*>(*socketContext);
    if (!socket)
        return;
    m_awaitingHead.erase(socket);
    m_handlers.connectionClosed(socket->address);
    delete socket;
    *socketContext = nullptr;
}

MHD_Result ZnHttpServer::accessCallback(void* server, MHD_Connection* connection, const char* url, const char* method,
                                        const char*, const char* uploadData, size_t* uploadDataSize,
                                        void** requestContext)
{
    return static_cast<ZnHttpServer*>(server)->onRequest(connection, url, method, uploadData, uploadDataSize,
                                                         requestContext);
}

void ZnHttpServer::completedCallback(void* server, MHD_Connection* connection, void** requestContext,
                                     MHD_RequestTerminationCode why)
{
    static_cast<ZnHttpServer*>(server)->onRequestEnded(connection, requestContext,
                                                       why == MHD_REQUEST_TERMINATED_COMPLETED_OK);
}

void ZnHttpServer::connectionCallback(void* server, MHD_Connection* connection, void** socketContext,
                                      MHD_ConnectionNotificationCode what)
{
    static_cast<ZnHttpServer*>(server)->onConnection(connection, socketContext, what == MHD_CONNECTION_NOTIFY_STARTED);
}
