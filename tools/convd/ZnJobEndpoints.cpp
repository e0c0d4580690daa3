/*
 * Turns client requests into work on the stores, and the stores' state into replies. A commit
 * checks the body, finds the uploaded document, reserves room for the result, registers a job and
 * only then queues the conversion, so that a refused commit leaves no room taken. The job id ties
 * the rest together: query and download read a copy of the job's state, cancel ends the job. Job
 * state lives in the job store alone; this class holds references and a few limits.
 */
#include "ZnJobEndpoints.h"

#include "ZnByteRange.h"
#include "ZnConversionJob.h"
#include "ZnDocumentStore.h"
#include "ZnHttpReply.h"
#include "ZnHttpRequest.h"
#include "ZnHttpResponse.h"
#include "ZnJobStore.h"
#include "ZnServiceSettings.h"
#include "ZnStoreQuota.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QThreadPool>



namespace {

// A missing key or a value of another type gives an empty object, so lookups can be chained
// without a check at each level.
QJsonObject member(const QJsonObject& object, const char* name)
{
    return object.value(QLatin1String(name)).toObject();
}

// Only the first entry counts. An empty array, or a missing step on the way, ends in an empty
// string, which commitFailure() reports.
QString fileIdOf(const QJsonObject& body)
{
    return member(body, "input").value(QStringLiteral("files_info")).toArray().at(0).toObject()
        .value(QStringLiteral("fileid")).toString();
}

} // namespace

// References are kept, so what is passed here must outlive this object, and this object must
// outlive the queries it has put on hold: their condition captures it.
ZnJobEndpoints::ZnJobEndpoints(const ZnServiceSettings& settings, ZnDocumentStore& documents, ZnJobStore& jobs,
                               ZnStoreQuota& quota, const ZnConverter& converter, QThreadPool& pool,
                               const ZnServiceLog& log)
    : m_settings(settings)
    , m_documents(documents)
    , m_jobs(jobs)
    , m_quota(quota)
    , m_converter(converter)
    , m_pool(pool)
    , m_log(log)
{
}

// POST /api/v5/commit/<suffix>
void ZnJobEndpoints::commit(const ZnHttpRequest& request, ZnHttpResponse& response) const
{
    // A body that is not a JSON object becomes an empty one here and then fails the field checks
    // of commitFailure().
    const QJsonObject body = QJsonDocument::fromJson(request.body).object();
    const QString failure = commitFailure(request, body);
    if (!failure.isEmpty())
        return ZnHttpReply::failure(response, 400, failure);
    const auto document = m_documents.find(fileIdOf(body));
    if (!document)
        return ZnHttpReply::failure(response, 404, QStringLiteral("no such file"));
    // A job takes the room its result may need when it starts, so that jobs running side
    // by side cannot together overshoot the store; a commit needs room for a small one.
    const QString holder = request.remoteAddress;
    const qint64 room = m_quota.availableTo(holder);
    if (room < minimumOutputLimit)
        return ZnHttpReply::failure(response, 507, noRoomForResults(holder));

    ZnConversionContext context;
    context.inputPath = document->path;
    context.inputType = document->type;
    context.outputFormat = member(body, "output").value(QStringLiteral("to_format")).toString().toLower();
    context.outputPath = m_documents.newPath(QStringLiteral(".result"));
    context.workDirectory = m_documents.newPath(QStringLiteral(".work"));
    // Both values are at least minimumOutputLimit, room by the check above and outputLimit() by
    // its lower bound, so a nearly full store can lower the limit but not below 1 MiB.
    context.outputLimit = qMin(room, outputLimit(document->size));
    const ZnStoreQuota::Refusal refusal = m_quota.reserve(context.outputLimit, holder);
    if (refusal != ZnStoreQuota::Refusal::None)
        return ZnHttpReply::failure(response, 507, m_quota.describe(refusal, context.outputLimit, holder));
    const std::optional<QString> jobId = m_jobs.create(context.outputPath, holder, context.outputLimit);
    if (!jobId) {
        // No job exists that would give the room back at its end, so it is returned here.
        m_quota.release(context.outputLimit, holder);
        return ZnHttpReply::failure(response, 429, QStringLiteral("%1 jobs are running already; wait for one to end")
                                                       .arg(m_jobs.maxRunning()));
    }
    m_pool.start(new ZnConversionJob(m_jobs, m_converter, m_log, *jobId, context));
    ZnHttpReply::json(response, {{QStringLiteral("jobid"), *jobId}});
}

// GET /api/v5/query/<job id>. A query for a running job is held until the job ends or the
// hold has passed, then asked again.
void ZnJobEndpoints::query(const ZnHttpRequest& request, ZnHttpResponse& response) const
{
    const QString jobId = request.pathSegment(1);
    const auto state = m_jobs.state(jobId);
    if (!state)
        return ZnHttpReply::failure(response, 404, QStringLiteral("no such job"));
    if (!state->finished && request.mayHold) {
        ZnHttpResponse::Hold hold;
        hold.deadline.setRemainingTime(m_settings.queryHoldMs);
        // The id is captured by value because the condition runs after this call has returned. A
        // job removed meanwhile counts as ended, so the repeated query answers 404 at once.
        hold.ready = [this, jobId] { return m_jobs.hasEnded(jobId); };
        response.hold = hold;
        return;
    }
    ZnHttpReply::json(response, queryReply(*state));
}

// GET /api/v5/download/<job id>/<file id>, usually with "Range: bytes=first-last"
void ZnJobEndpoints::download(const ZnHttpRequest& request, ZnHttpResponse& response) const
{
    const auto state = m_jobs.download(request.pathSegment(1));
    // Running, failed and cancelled jobs have an empty resultFileId; without the test for it, an
    // empty file id in the path would match theirs.
    if (!state || state->resultFileId.isEmpty() || state->resultFileId != request.pathSegment(2))
        return ZnHttpReply::failure(response, 404, QStringLiteral("no such result"));

    const ZnByteRange range = ZnByteRange::parse(request.header("Range"), state->resultSize);
    switch (range.kind()) {
    case ZnByteRange::Kind::Unsatisfiable:
        response.status = 416;
        response.setHeader("Content-Range", range.contentRange(state->resultSize));
        return;
    case ZnByteRange::Kind::Whole:
        response.status = 200;
        return sendFile(response, state->resultPath, 0, state->resultSize);
    case ZnByteRange::Kind::Slice:
        response.status = 206;
        response.setHeader("Content-Range", range.contentRange(state->resultSize));
        return sendFile(response, state->resultPath, range.first(), range.length());
    }
}

// DELETE /api/v5/cancel/<job id>
void ZnJobEndpoints::cancel(const ZnHttpRequest& request, ZnHttpResponse& response) const
{
    // False only for an unknown id: cancelling a job that has ended succeeds too, and deletes its
    // result.
    if (!m_jobs.cancel(request.pathSegment(1)))
        return ZnHttpReply::failure(response, 404, QStringLiteral("no such job"));
    ZnHttpReply::json(response, {});
}

// Gives the first problem found, in words for the client, or an empty string when the commit may
// go on.
QString ZnJobEndpoints::commitFailure(const ZnHttpRequest& request, const QJsonObject& body)
{
    if (request.header("Content-Type") != QLatin1String("application/json"))
        return QStringLiteral("a commit must be sent as application/json");
    const QString commitType = body.value(QStringLiteral("commit_type")).toString();
    if (commitType != QLatin1String("dc") && commitType != QLatin1String("preview"))
        return QStringLiteral("commit_type must be \"dc\" or \"preview\"");
    if (fileIdOf(body).isEmpty())
        return QStringLiteral("input.files_info[0].fileid is missing");
    const QJsonObject output = member(body, "output");
    if (!output.value(QStringLiteral("to_format")).isString())
        return QStringLiteral("output.to_format is missing");
    if (!member(output, "storage_info").value(QStringLiteral("storage_type")).isString())
        return QStringLiteral("output.storage_info.storage_type is missing");
    return QString();
}

// Whether the store or the holder's share of it is full, in words for the client.
QString ZnJobEndpoints::noRoomForResults(const QString& holder) const
{
    // Called once the holder's room is known to be too small. If the store as a whole still has
    // the minimum, it is the holder's share that is used up.
    if (m_quota.available() < minimumOutputLimit)
        return QStringLiteral("the service has no room left for results");
    return m_quota.describe(ZnStoreQuota::Refusal::Share, minimumOutputLimit, holder);
}

// A result may grow by a bounded factor: a small upload cannot fill the disk.
qint64 ZnJobEndpoints::outputLimit(qint64 inputSize) const
{
    // The minimum is applied last and so wins. With 100 bytes allowed per input byte and a maximum
    // of 500 MiB, a 1 KiB upload would get 100 KiB and is raised to 1 MiB, while a 10 MiB upload
    // would get 1000 MiB and is cut to 500 MiB.
    return qMax(minimumOutputLimit, qMin(m_settings.maxOutputBytes, inputSize * m_settings.maxOutputPerInputByte));
}

QJsonObject ZnJobEndpoints::queryReply(const ZnJobState& state)
{
    // setProgress() stops at 99, so a client sees 100 only together with a result.
    if (!state.finished)
        return {{QStringLiteral("progress"), state.progress}};
    QJsonObject result;
    if (state.outcome.succeeded) {
        const QJsonObject file{{QStringLiteral("fileid"), state.resultFileId},
                               {QStringLiteral("size"), state.resultSize}};
        result = {{QStringLiteral("result_code"), 0}, {QStringLiteral("result_files"), QJsonArray{file}}};
    } else {
        result = {{QStringLiteral("result_code"), 1},
                  {QStringLiteral("err_code"), state.outcome.errorCode},
                  {QStringLiteral("msg"), state.outcome.message}};
    }
    return {{QStringLiteral("progress"), 100}, {QStringLiteral("result"), result}};
}

// The server reads the bytes from the file as the connection takes them: a reply never
// holds the result in memory.
void ZnJobEndpoints::sendFile(ZnHttpResponse& response, const QString& path, qint64 first, qint64 length)
{
    // The state is a copy, so a cancel or an expiry may have deleted the file since it was taken.
    // An empty result has no bytes to read and needs no file.
    if (length > 0 && !QFile::exists(path))
        return ZnHttpReply::failure(response, 500, QStringLiteral("the result cannot be read"));
    response.setFile(path, first, length, "application/octet-stream");
}
