#include "ZnConversionJob.h"

#include "ZnConverter.h"
#include "ZnJobStore.h"

#include <QDir>

ZnConversionJob::ZnConversionJob(ZnJobStore& jobs, const ZnConverter& converter, const QString& jobId,
                                 const ZnConversionContext& context)
    : m_jobs(jobs)
    , m_converter(converter)
    , m_jobId(jobId)
    , m_context(context)
{
    m_context.reportProgress = [this](int progress) { m_jobs.setProgress(m_jobId, progress); };
    m_context.isCancelled = [this] { return m_jobs.isCancelled(m_jobId); };
}

void ZnConversionJob::run()
{
    QDir work(m_context.workDirectory);
    const ZnConversionOutcome outcome = work.mkpath(QStringLiteral("."))
                                            ? m_converter.convert(m_context)
                                            : ZnConversionOutcome::failure(QStringLiteral("io_error"),
                                                                           QStringLiteral("no room to work in"));
    work.removeRecursively();
    m_jobs.finish(m_jobId, outcome);
}
