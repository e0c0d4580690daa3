#include "ZnJobStore.h"

#include "ZnRandomId.h"
#include "ZnStoreQuota.h"

#include <QFile>
#include <QFileInfo>
#include <QMutexLocker>

ZnJobStore::ZnJobStore(ZnStoreQuota& quota, int lifetimeMs)
    : m_quota(quota)
    , m_lifetimeMs(lifetimeMs)
{
}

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

bool ZnJobStore::hasEnded(const QString& jobId) const
{
    QMutexLocker lock(&m_mutex);
    const auto found = m_jobs.constFind(jobId);
    return found == m_jobs.constEnd() || found->state.finished;
}

void ZnJobStore::setEndListener(const std::function<void()>& listener)
{
    QMutexLocker lock(&m_mutex);
    m_endListener = listener;
}

std::optional<ZnJobState> ZnJobStore::download(const QString& jobId)
{
    QMutexLocker lock(&m_mutex);
    const auto found = m_jobs.find(jobId);
    if (found == m_jobs.end())
        return std::nullopt;
    if (found->state.finished)
        found->deadline.setRemainingTime(m_lifetimeMs);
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
    record(jobId, outcome);
    announceEnd();
}

void ZnJobStore::record(const QString& jobId, const ZnConversionOutcome& outcome)
{
    QMutexLocker lock(&m_mutex);
    const auto found = m_jobs.find(jobId);
    if (found == m_jobs.end())
        return;
    Job& job = *found;
    job.running = false;
    job.deadline.setRemainingTime(m_lifetimeMs);
    if (job.cancelled) {
        QFile::remove(job.state.resultPath);
        return;
    }
    ZnJobState& state = job.state;
    state.outcome = outcome;
    state.finished = true;
    state.progress = 100;
    if (state.outcome.succeeded) {
        state.resultSize = QFileInfo(state.resultPath).size();
        state.resultFileId = ZnRandomId::make(QStringLiteral("R"));
        m_quota.add(state.resultSize);
    } else {
        QFile::remove(state.resultPath);
    }
}

bool ZnJobStore::cancel(const QString& jobId)
{
    {
        QMutexLocker lock(&m_mutex);
        const auto found = m_jobs.find(jobId);
        if (found == m_jobs.end())
            return false;
        endCancelled(*found);
    }
    announceEnd();
    return true;
}

bool ZnJobStore::isCancelled(const QString& jobId) const
{
    QMutexLocker lock(&m_mutex);
    return m_jobs.value(jobId).cancelled;
}

void ZnJobStore::cancelAll()
{
    {
        QMutexLocker lock(&m_mutex);
        for (Job& job : m_jobs)
            endCancelled(job);
    }
    announceEnd();
}

void ZnJobStore::expire()
{
    QMutexLocker lock(&m_mutex);
    for (auto it = m_jobs.begin(); it != m_jobs.end();) {
        if (it->running || !it->deadline.hasExpired()) {
            ++it;
            continue;
        }
        dropResult(it->state);
        m_quota.release(it->state.resultSize);
        it = m_jobs.erase(it);
    }
}

// Called with the lock held. A running job's worker removes its own result file.
void ZnJobStore::endCancelled(Job& job)
{
    if (job.cancelled)
        return;
    job.cancelled = true;
    ZnJobState& state = job.state;
    if (state.finished) {
        dropResult(state);
        m_quota.release(state.resultSize);
        state.resultSize = 0;
    }
    state.outcome = ZnConversionOutcome::cancelled();
    state.finished = true;
    state.progress = 100;
    if (!job.running)
        job.deadline.setRemainingTime(m_lifetimeMs);
}

void ZnJobStore::announceEnd() const
{
    std::function<void()> listener;
    {
        QMutexLocker lock(&m_mutex);
        listener = m_endListener;
    }
    if (listener)
        listener();
}

void ZnJobStore::dropResult(ZnJobState& state)
{
    if (!state.resultFileId.isEmpty())
        QFile::remove(state.resultPath);
    state.resultFileId.clear();
}
