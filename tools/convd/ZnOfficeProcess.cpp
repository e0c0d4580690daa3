/*
 * Notes the child's process id at its start, so that on POSIX destruction can end its group even
 * after the child itself has exited.
 */
#include "ZnOfficeProcess.h"

#if !defined(Q_OS_WIN)
#include <csignal>
#include <unistd.h>
#endif

ZnOfficeProcess::ZnOfficeProcess()
{
    connect(this, &QProcess::started, this, [this] { m_group = processId(); });
}

ZnOfficeProcess::~ZnOfficeProcess()
{
    killGroup();
}

void ZnOfficeProcess::killGroup()
{
#if defined(Q_OS_WIN)
    if (state() != QProcess::NotRunning)
        kill();
#else
    // A negative id signals the whole group; 0 would signal the caller's own.
    if (m_group > 0)
        ::kill(-static_cast<pid_t>(m_group), SIGKILL);
#endif
    if (state() != QProcess::NotRunning)
        waitForFinished(-1);
}

// Runs in the child, between fork and exec.
void ZnOfficeProcess::setupChildProcess()
{
#if !defined(Q_OS_WIN)
    ::setsid();
#endif
}
