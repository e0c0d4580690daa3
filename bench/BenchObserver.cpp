/*
 * Blocks the caller in a local event loop that a transfer signal ends: full progress exits with 0,
 * an error or a cancel with 1 after leaving a failure text.
 */
#include "BenchObserver.h"

bool BenchObserver::waitForEnd()
{
    m_failure.clear();
    return m_loop.exec() == 0;
}

void BenchObserver::onTransferProgress(int progress)
{
    // Only the first report of 30 or more is timed; -1 marks it as not yet seen.
    if (progress >= 30 && m_uploadedAt < 0)
        m_uploadedAt = m_clock.elapsed();
    if (progress == 100) {
        m_finishedAt = m_clock.elapsed();
        m_loop.exit(0);
    }
}

void BenchObserver::onTransferError(ZnTransferTaskError errortype, QString errorcode, QString errormsg)
{
    m_failure = QStringLiteral("error %1 %2 %3").arg(int(errortype)).arg(errorcode, errormsg);
    m_loop.exit(1);
}

void BenchObserver::onTransferCancelFinished()
{
    m_failure = QStringLiteral("cancelled");
    m_loop.exit(1);
}
