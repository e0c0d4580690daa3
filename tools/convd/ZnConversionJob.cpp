/*
 * Carries one conversion from the pool thread to the job store and the log. The constructor ties
 * the context's callbacks to this object, so progress and the cancel test go to the store under
 * the job's id, while notes gather here until the log line is written.
 */
#include "ZnConversionJob.h"

#include "ZnConverter.h"
#include "ZnJobStore.h"
#include "ZnServiceLog.h"

#include <QDir>
#include <QElapsedTimer>

ZnConversionJob::ZnConversionJob(ZnJobStore& jobs, const ZnConverter& converter, const ZnServiceLog& log,
                                 const QString& jobId, const ZnConversionContext& context)
    : m_jobs(jobs)
    , m_converter(converter)
    , m_log(log)
    , m_jobId(jobId)
    , m_context(context)
{
    m_context.reportProgress = [this](int progress) { m_jobs.setProgress(m_jobId, progress); };
    m_context.note = [this](const QString& note) { m_notes.append(note); };
    m_context.isCancelled = [this] { return m_jobs.isCancelled(m_jobId); };
}

void ZnConversionJob::run()
{
    QElapsedTimer timer;
    timer.start();
    const ZnConversionOutcome outcome = convert();
    // The outcome is stored before the log line is written, so a client's answer does not wait for
    // the log.
    m_jobs.finish(m_jobId, outcome);
    writeLog(outcome, timer.elapsed());
}

ZnConversionOutcome ZnConversionJob::convert()
{
    // A job cancelled while it waited for a thread ends here, before any directory is made.
    if (m_context.isCancelled())
        return ZnConversionOutcome::cancelled();
    QDir work(m_context.workDirectory);
    // mkpath on "." creates the work directory itself, with any missing parents.
    if (!work.mkpath(QStringLiteral(".")))
        return ZnConversionOutcome::failure(QStringLiteral("io_error"), QStringLiteral("no room to work in"));
    const ZnConversionOutcome outcome = m_converter.convert(m_context);
    // Runs after success and failure alike, so the converter must have put its result outside this
    // directory.
    work.removeRecursively();
    return outcome;
}

void ZnConversionJob::writeLog(const ZnConversionOutcome& outcome, qint64 elapsedMs) const
{
    const QString result = outcome.succeeded ? QStringLiteral("done")
                                             : QStringLiteral("failed (%1: %2)").arg(outcome.errorCode, outcome.message);
    const QString notes = m_notes.isEmpty() ? QString() : QStringLiteral(", ") + m_notes.join(QStringLiteral(", "));
    m_log.write(QStringLiteral("job %1 %2 to %3: %4 in %5 ms%6")
                    .arg(m_jobId, m_context.inputType.isEmpty() ? QStringLiteral("(no type)") : m_context.inputType,
                         m_context.outputFormat, result)
                    .arg(elapsedMs)
                    .arg(notes));
}
