#pragma once

#include "ZnJobState.h"

#include <QDeadlineTimer>
#include <QHash>
#include <QMutex>
#include <QString>

#include <functional>
#include <optional>

class ZnStoreQuota;

// The conversion jobs of the service and their results. Worker threads report progress and
// the end of a job here; request handlers read the state and learn of each end. A
// cancelled job counts as ended at once, so that a waiting query is answered; its worker
// stops soon after and its result, if any, is dropped. A job and its result are removed
// when the lifetime has passed since the job ended or its result was last downloaded.
// Safe to use from any thread.
class ZnJobStore
{
public:
    // At most maxRunning jobs run at once; messages never show storeDirectory.
    ZnJobStore(ZnStoreQuota& quota, int lifetimeMs, int maxRunning, const QString& storeDirectory);

    // A new job whose result is to be written to resultPath, its room of reservedBytes
    // taken from the holder's share already; none when maxRunning jobs run already. The
    // room is given back when the job ends, and its result's size taken instead.
    std::optional<QString> create(const QString& resultPath, const QString& holder, qint64 reservedBytes);
    int maxRunning() const { return m_maxRunning; }
    std::optional<ZnJobState> state(const QString& jobId) const;
    // True once the job has ended, or when there is no such job.
    bool hasEnded(const QString& jobId) const;
    // Called, without a lock held, whenever a job has ended: a held query may be answered.
    void setEndListener(const std::function<void()>& listener);
    // The state of a job whose result is being downloaded; the download renews its lifetime.
    std::optional<ZnJobState> download(const QString& jobId);

    void setProgress(const QString& jobId, int progress);
    void finish(const QString& jobId, const ZnConversionOutcome& outcome);

    bool cancel(const QString& jobId);
    bool isCancelled(const QString& jobId) const;
    void cancelAll();

    // Removes the ended jobs whose lifetime has passed.
    void expire();

private:
    struct Job
    {
        ZnJobState state;
        bool cancelled = false;
        bool running = true;  // the worker has not reported the end yet
        QString holder;
        qint64 reservedBytes = 0;
        QDeadlineTimer deadline = QDeadlineTimer::Forever;
    };

    void record(const QString& jobId, const ZnConversionOutcome& outcome);
    void endCancelled(Job& job);
    void announceEnd() const;
    QString withoutStorePath(QString message) const;
    static void dropResult(ZnJobState& state);

    ZnStoreQuota& m_quota;
    const int m_lifetimeMs;
    const int m_maxRunning;
    const QString m_storeDirectory;
    mutable QMutex m_mutex;
    std::function<void()> m_endListener;
    QHash<QString, Job> m_jobs;
};
