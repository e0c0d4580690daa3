#pragma once

#include "ZnConversionContext.h"

#include <QRunnable>
#include <QString>

class ZnConverter;
class ZnJobStore;

// One conversion on a thread of the service's pool. It works in a private directory of
// its own, removed afterwards, and records progress and outcome in the job store.
class ZnConversionJob : public QRunnable
{
public:
    ZnConversionJob(ZnJobStore& jobs, const ZnConverter& converter, const QString& jobId,
                    const ZnConversionContext& context);

    void run() override;

private:
    ZnJobStore& m_jobs;
    const ZnConverter& m_converter;
    const QString m_jobId;
    ZnConversionContext m_context;
};
