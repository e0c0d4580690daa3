/*
 * Brings signals out of a context where hardly anything may be called and into the watcher's event
 * loop. On Unix the handler writes the signal number as one byte into a socket pair, and a
 * notifier at the other end has readPendingSignal() emit it; on Windows the console handler queues
 * the emission. Handlers receive no object pointer, so the state they need is global, which is why
 * two watchers cannot coexist.
 */
#include "ZnInterruptWatcher.h"

#include <QSocketNotifier>

#include <csignal>

#if defined(Q_OS_WIN)
#  include <windows.h>
#else
#  include <sys/socket.h>
#  include <unistd.h>
#endif

namespace {

#if defined(Q_OS_WIN)

ZnInterruptWatcher* activeWatcher = nullptr;

// Runs on a thread the console creates; a queued call is the safe way back.
BOOL WINAPI onConsoleEvent(DWORD event)
{
    // FALSE passes the event on to the next handler, so other events, such as closing the console,
    // keep their usual effect.
    if (!activeWatcher || (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT))
        return FALSE;
    const int signalNumber = event == CTRL_C_EVENT ? SIGINT : SIGTERM;
    QMetaObject::invokeMethod(activeWatcher, "interrupted", Qt::QueuedConnection,
                              Q_ARG(int, signalNumber));
    return TRUE;
}

#else

// The handler may only make async-signal-safe calls: it writes the signal number into a
// socket pair whose other end the event loop watches.
int signalSockets[2] = {-1, -1};
struct sigaction previousInterrupt;
struct sigaction previousTerminate;
struct sigaction previousHangUp;

void onSignal(int signalNumber)
{
    const char byte = static_cast<char>(signalNumber);
    // A handler has no way to report a failed write, so the result is named only to be dropped.
    [[maybe_unused]] const ssize_t written = ::write(signalSockets[0], &byte, 1);
}

void install(int signalNumber, struct sigaction* previous)
{
    struct sigaction action = {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    // Lets many system calls that the signal interrupts elsewhere in the program resume instead of
    // failing with EINTR.
    action.sa_flags = SA_RESTART;
    sigaction(signalNumber, &action, previous);
}

#endif

} // namespace

ZnInterruptWatcher::ZnInterruptWatcher(QObject* parent) : QObject(parent)
{
#if defined(Q_OS_WIN)
    activeWatcher = this;
    SetConsoleCtrlHandler(onConsoleEvent, TRUE);
#else
    // On failure m_notifier stays null and the signals keep their previous handling; the
    // destructor takes the null as nothing to undo.
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, signalSockets) != 0)
        return;
    m_notifier = new QSocketNotifier(signalSockets[1], QSocketNotifier::Read, this);
    connect(m_notifier, &QSocketNotifier::activated, this, [this] { readPendingSignal(); });
    // Handlers go in last, as they write to a socket that must already exist.
    install(SIGINT, &previousInterrupt);
    install(SIGTERM, &previousTerminate);
    install(SIGHUP, &previousHangUp);
#endif
}

ZnInterruptWatcher::~ZnInterruptWatcher()
{
#if defined(Q_OS_WIN)
    SetConsoleCtrlHandler(onConsoleEvent, FALSE);
    activeWatcher = nullptr;
#else
    if (!m_notifier)
        return;
    // Handlers are restored before the sockets close, or a late signal would write to a closed or
    // reused descriptor.
    sigaction(SIGINT, &previousInterrupt, nullptr);
    sigaction(SIGTERM, &previousTerminate, nullptr);
    sigaction(SIGHUP, &previousHangUp, nullptr);
    delete m_notifier;
    ::close(signalSockets[0]);
    ::close(signalSockets[1]);
    signalSockets[0] = signalSockets[1] = -1;
#endif
}

int ZnInterruptWatcher::exitStatusFor(int signalNumber)
{
    // SIGINT, 2, gives 130 and SIGTERM, 15, gives 143.
    return 128 + signalNumber;
}

void ZnInterruptWatcher::readPendingSignal()
{
#if !defined(Q_OS_WIN)
    char byte = 0;
    // Takes one signal per activation; a byte still waiting activates the notifier again.
    if (::read(signalSockets[1], &byte, 1) == 1)
        emit interrupted(static_cast<unsigned char>(byte));
#endif
}
