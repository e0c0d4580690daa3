#include "ZnConversionProcess.h"

#if !defined(Q_OS_WIN)
#include <csignal>
#include <sys/resource.h>
#include <unistd.h>
#endif

namespace {

constexpr int startTimeoutMs = 10000;
// Cancel and stop are seen this soon; a cancelled job must end within 200 ms.
constexpr int cancelPollMs = 50;

} // namespace

ZnConversionProcess::ZnConversionProcess(const Limits& limits) : m_limits(limits)
{
    connect(this, &QProcess::started, this, [this] { m_group = processId(); });
}

ZnConversionProcess::~ZnConversionProcess()
{
    killGroup();
}

void ZnConversionProcess::setJobDirectory(const QString& directory)
{
    setWorkingDirectory(directory);
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("HOME"), directory);
    environment.insert(QStringLiteral("TMPDIR"), directory);
    setProcessEnvironment(environment);
}

ZnConversionProcess::End ZnConversionProcess::run(const QDeadlineTimer& deadline,
                                                  const std::function<bool()>& isCancelled,
                                                  const std::function<void()>& readOutput)
{
    start();
    if (!waitForStarted(startTimeoutMs))
        return End::NotStarted;
    while (state() != QProcess::NotRunning && !waitForFinished(cancelPollMs)) {
        readOutput();
        if (isCancelled() || deadline.hasExpired()) {
            killGroup();
            return isCancelled() ? End::Cancelled : End::TimedOut;
        }
    }
    readOutput();
    // Helpers the program left behind end with it.
    killGroup();
    return End::Finished;
}

void ZnConversionProcess::killGroup()
{
#if defined(Q_OS_WIN)
    if (state() != QProcess::NotRunning)
        kill();
#else
    if (m_group > 0)
        ::kill(-static_cast<pid_t>(m_group), SIGKILL);
#endif
    if (state() != QProcess::NotRunning)
        waitForFinished(-1);
}

// Runs in the child, between fork and exec: only calls that are safe there.
void ZnConversionProcess::setupChildProcess()
{
#if !defined(Q_OS_WIN)
    ::setsid();
    if (m_limits.memoryBytes > 0) {
        const rlimit memory{rlim_t(m_limits.memoryBytes), rlim_t(m_limits.memoryBytes)};
        ::setrlimit(RLIMIT_AS, &memory);
    }
    if (m_limits.processorSeconds > 0) {
        // SIGXCPU at the soft limit, SIGKILL a second later should it be ignored.
        const rlim_t seconds = rlim_t(m_limits.processorSeconds) + processorMarginSeconds;
        const rlimit processor{seconds, seconds + 1};
        ::setrlimit(RLIMIT_CPU, &processor);
    }
#endif
}
