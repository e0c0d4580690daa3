#pragma once

#include "ZnConversionContext.h"
#include "ZnConversionOutcome.h"

#include <QRunnable>
#include <QString>
#include <QStringList>

class ZnConverter;
class ZnJobStore;
class ZnServiceLog;

// One conversion on a thread of the service's pool. It works in a private directory of
// its own, removed afterwards, records progress and outcome in the job store and writes
// one log line when it ends.
class ZnConversionJob : public QRunnable
{
public:
    ZnConversionJob(ZnJobStore& jobs, const ZnConverter& converter, const ZnServiceLog& log, const QString& jobId,
                    const ZnConversionContext& context);

    void run() override;

private:
    ZnConversionOutcome convert();
    void writeLog(const ZnConversionOutcome& outcome, qint64 elapsedMs) const;

    ZnJobStore& m_jobs;
    const ZnConverter& m_converter;
    const ZnServiceLog& m_log;
    const QString m_jobId;
    ZnConversionContext m_context;
    QStringList m_notes;  // touched by the pool thread only
};
