#pragma once

#include "ZnJobState.h"

#include <QHash>
#include <QMutex>
#include <QString>
#include <QWaitCondition>

#include <optional>

// The conversion jobs of the service and their results. Worker threads report progress and
// the end of a job here; request handlers read the state and may wait a little for the end.
// A cancelled job keeps its entry, so that a late query learns why it never finished. Safe
// to use from any thread.
class ZnJobStore
{
public:
    // A new job whose result is to be written to resultPath.
    QString create(const QString& resultPath);
    std::optional<ZnJobState> state(const QString& jobId) const;
    // The state once the job has finished, or as it is when timeoutMs have passed.
    std::optional<ZnJobState> waitForEnd(const QString& jobId, int timeoutMs) const;

    void setProgress(const QString& jobId, int progress);
    void finish(const QString& jobId, const ZnConversionOutcome& outcome);

    bool cancel(const QString& jobId);
    bool isCancelled(const QString& jobId) const;
    void cancelAll();

private:
    struct Job
    {
        ZnJobState state;
        bool cancelled = false;
    };

    mutable QMutex m_mutex;
    mutable QWaitCondition m_finished;
    QHash<QString, Job> m_jobs;
};
