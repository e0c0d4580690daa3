#include "ZnServiceProcess.h"

#include <QCoreApplication>

#if defined(Q_OS_LINUX)
#  include <sys/prctl.h>
#  include <csignal>
#  include <unistd.h>
#endif

ZnServiceProcess::ZnServiceProcess(QObject* parent)
    : QProcess(parent), m_parentId(QCoreApplication::applicationPid())
{
}

#if defined(Q_OS_UNIX)
// Runs in the child between fork and exec: only async-signal-safe calls.
void ZnServiceProcess::setupChildProcess()
{
#  if defined(Q_OS_LINUX)
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    // The parent may have died before the request took effect: then no signal comes.
    if (static_cast<qint64>(::getppid()) != m_parentId)
        ::_exit(127);
#  endif
}
#endif
