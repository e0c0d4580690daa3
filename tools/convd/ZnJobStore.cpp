#include "ZnJobStore.h"

#include "ZnRandomId.h"

#include <QDeadlineTimer>
#include <QFile>
#include <QFileInfo>
#include <QMutexLocker>

QString ZnJobStore::create(const QString& resultPath)
{
    const QString jobId = ZnRandomId::make(QStringLiteral("J"));
    Job job;
    job.state.resultPath = resultPath;
    QMutexLocker lock(&m_mutex);
    m_jobs.insert(jobId, job);
    return jobId;
}

std::optional<ZnJobState> ZnJobStore::state(const QString& jobId) const
{
    QMutexLocker lock(&m_mutex);
    const auto found = m_jobs.constFind(jobId);
    if (found == m_jobs.constEnd())
        return std::nullopt;
    return found->state;
}

std::optional<ZnJobState> ZnJobStore::waitForEnd(const QString& jobId, int timeoutMs) const
{
    const QDeadlineTimer deadline(timeoutMs);
    QMutexLocker lock(&m_mutex);
    while (m_jobs.contains(jobId) && !m_jobs.value(jobId).state.finished && !deadline.hasExpired())
        m_finished.wait(&m_mutex, deadline);
    const auto found = m_jobs.constFind(jobId);
    if (found == m_jobs.constEnd())
        return std::nullopt;
    return found->state;
}

void ZnJobStore::setProgress(const QString& jobId, int progress)
{
    QMutexLocker lock(&m_mutex);
    const auto found = m_jobs.find(jobId);
    if (found != m_jobs.end() && !found->state.finished)
        found->state.progress = qBound(0, progress, 99);
}

void ZnJobStore::finish(const QString& jobId, const ZnConversionOutcome& outcome)
{
    QMutexLocker lock(&m_mutex);
    const auto found = m_jobs.find(jobId);
    if (found == m_jobs.end())
        return;
    ZnJobState& state = found->state;
    state.outcome = found->cancelled ? ZnConversionOutcome::cancelled() : outcome;
    state.finished = true;
    state.progress = 100;
    if (state.outcome.succeeded) {
        state.resultSize = QFileInfo(state.resultPath).size();
        state.resultFileId = ZnRandomId::make(QStringLiteral("R"));
    } else {
        QFile::remove(state.resultPath);
    }
    m_finished.wakeAll();
}

bool ZnJobStore::cancel(const QString& jobId)
{
    QMutexLocker lock(&m_mutex);
    const auto found = m_jobs.find(jobId);
    if (found == m_jobs.end())
        return false;
    found->cancelled = true;
    if (found->state.finished) {
        QFile::remove(found->state.resultPath);
        found->state.outcome = ZnConversionOutcome::cancelled();
        found->state.resultFileId.clear();
    }
    return true;
}

bool ZnJobStore::isCancelled(const QString& jobId) const
{
    QMutexLocker lock(&m_mutex);
    return m_jobs.value(jobId).cancelled;
}

void ZnJobStore::cancelAll()
{
    QMutexLocker lock(&m_mutex);
    for (Job& job : m_jobs)
        job.cancelled = true;
}
