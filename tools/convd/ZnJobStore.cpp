/*
 * Keeps the table of jobs under one mutex and ties each job to its result file and its share of
 * the quota. A job is created as running; its worker ends it through finish(), a client through
 * cancel(), and expire() later removes the entry. Two flags tell the ends apart: state.finished is
 * what clients see, while running stays true until the worker reports, which is also when the
 * reserved room is given back. The end listener is called after the lock is released.
 */
#include "ZnJobStore.h"

#include "ZnRandomId.h"
#include "ZnStoreQuota.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMutexLocker>

#include <algorithm>

// cleanPath() drops a trailing slash, which withoutStorePath() relies on when it adds its own.
ZnJobStore::ZnJobStore(ZnStoreQuota& quota, int lifetimeMs, int maxRunning, const QString& storeDirectory)
    : m_quota(quota)
    , m_lifetimeMs(lifetimeMs)
    , m_maxRunning(maxRunning)
    , m_storeDirectory(QDir::cleanPath(storeDirectory))
{
}

std::optional<QString> ZnJobStore::create(const QString& resultPath, const QString& holder, qint64 reservedBytes)
{
    const QString jobId = ZnRandomId::make(QStringLiteral("J"));
    Job job;
    job.state.resultPath = resultPath;
    job.holder = holder;
    job.reservedBytes = reservedBytes;
    QMutexLocker lock(&m_mutex);
    // Counted under the same lock as the insert, so two commits cannot both take the last slot. A
    // cancelled job keeps its slot until its worker reports the end.
    const auto running = std::count_if(m_jobs.cbegin(), m_jobs.cend(), [](const Job& other) { return other.running; });
    if (running >= m_maxRunning)
        return std::nullopt;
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
    // A late report from the worker of a cancelled job is ignored, as that job already shows 100.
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
    // The reservation is swapped for the real size: with 5 MiB reserved and a result of 2 MiB, the
    // holder gets 3 MiB back. A failed or cancelled job gives back all of it.
    m_quota.release(job.reservedBytes, job.holder);
    job.reservedBytes = 0;
    if (job.cancelled) {
        QFile::remove(job.state.resultPath);
        return;
    }
    ZnJobState& state = job.state;
    state.outcome = outcome;
    state.outcome.message = withoutStorePath(outcome.message);
    state.finished = true;
    state.progress = 100;
    if (state.outcome.succeeded) {
        state.resultSize = QFileInfo(state.resultPath).size();
        state.resultFileId = ZnRandomId::make(QStringLiteral("R"));
        m_quota.add(state.resultSize, job.holder);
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
        // A cancelled job may still have a worker; removing its entry now would lose the
        // reservation, which record() gives back.
        if (it->running || !it->deadline.hasExpired()) {
            ++it;
            continue;
        }
        dropResult(it->state);
        m_quota.release(it->state.resultSize, it->holder);
        it = m_jobs.erase(it);
    }
}

// Called with the lock held. A running job's worker removes its own result file.
void ZnJobStore::endCancelled(Job& job)
{
    // A repeated cancel must not start the lifetime anew.
    if (job.cancelled)
        return;
    job.cancelled = true;
    ZnJobState& state = job.state;
    if (state.finished) {
        dropResult(state);
        m_quota.release(state.resultSize, job.holder);
        // Zeroed so that expire() does not release the same bytes again.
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
    // Copied under the lock but called without it: a listener that asks the store, through
    // hasEnded() for example, would otherwise wait for this mutex forever.
    std::function<void()> listener;
    {
        QMutexLocker lock(&m_mutex);
        listener = m_endListener;
    }
    if (listener)
        listener();
}

// A converter's message may name a file it worked on; the client learns its name, never
// where the service keeps it.
QString ZnJobStore::withoutStorePath(QString message) const
{
    if (m_storeDirectory.isEmpty())
        return message;
    // The form with the slash goes first. For a store at /srv/z, "/srv/z/a.pdf" becomes "a.pdf";
    // the other order would leave "the service's store/a.pdf".
    return message.replace(m_storeDirectory + QLatin1Char('/'), QString())
        .replace(m_storeDirectory, QStringLiteral("the service's store"));
}

void ZnJobStore::dropResult(ZnJobState& state)
{
    // The id is set only while a result exists, so clearing it also makes later downloads find
    // none.
    if (!state.resultFileId.isEmpty())
        QFile::remove(state.resultPath);
    state.resultFileId.clear();
}
