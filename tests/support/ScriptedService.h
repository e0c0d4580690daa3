/*
 * Plays the server side of a whole transfer from memory, where one id leads to the next. An upload
 * id (U1) gathers blocks until its end turns them into a file id (F1), a commit of that file makes
 * a job id (J1), and query and download look that job up. Handlers run on the server's threads and
 * share the maps under one mutex. It is not recursive, so a handler releases it before calling a
 * helper that locks it.
 */
#pragma once

#include "support/TestServer.h"

#include <QCryptographicHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QMutex>
#include <QMutexLocker>
#include <QRegularExpression>
#include <QSet>
#include <QUrlQuery>

#include <algorithm>
#include <map>

namespace zntest {

// A small conversion service on a TestServer: it takes uploads in blocks of the size it
// chooses, refuses to close an upload whose bytes differ from the size and MD5 announced
// at its start, knows documents by their MD5 once it holds them, "converts" a document by
// reversing its bytes, reports every job finished at its first query, and serves results
// in the ranges asked for. Tests override single routes by adding theirs first.
class ScriptedService
{
public:
    // The steps of a task, as the service's routes see them.
    enum class Step { StartUpload, DataBlock, EndUpload, Cancel, CloudUpload, Commit, Query, Download };

    // The routes capture this, so the service must stay alive while the server can still call
    // them. Patterns are matched against the whole path, so PUT on /api/v5/upload starts an upload
    // while PUT on /api/v5/upload/U1 ends it.
    explicit ScriptedService(TestServer& server, int blockSize = 4096) : m_blockSize(blockSize)
    {
        server.on("PUT", QStringLiteral("/api/v5/upload"), [this](const RecordedRequest& r) {
            return held(Step::StartUpload, startUpload(r));
        });
        server.on("POST", QStringLiteral("/api/v5/upload/([^/]+)"), [this](const RecordedRequest& r) {
            return held(Step::DataBlock, dataBlock(r));
        });
        server.on("PUT", QStringLiteral("/api/v5/upload/([^/]+)"), [this](const RecordedRequest& r) {
            return held(Step::EndUpload, endUpload(r));
        });
        // Both path forms get the same empty object. The upload's bytes and announcement stay in
        // the maps.
        server.on("DELETE", QStringLiteral("/api/v5/(upload|cancel)/([^/]+)"),
                  [this](const RecordedRequest&) { return held(Step::Cancel, ScriptedResponse::json({})); });
        // Repeated calls return the same file id, since store() finds the document by its MD5.
        server.on("POST", QStringLiteral("/api/v5/divedu/upload"), [this](const RecordedRequest&) {
            return held(Step::CloudUpload,
                        ScriptedResponse::json({{QStringLiteral("fileid"), store(cloudDocument())}}));
        });
        server.on("POST", QStringLiteral("/api/v5/commit/([^/]+)"), [this](const RecordedRequest& r) {
            return held(Step::Commit, commit(r));
        });
        server.on("GET", QStringLiteral("/api/v5/query/([^/]+)"), [this](const RecordedRequest& r) {
            return held(Step::Query, query(r));
        });
        server.on("GET", QStringLiteral("/api/v5/download/([^/]+)/([^/]+)"),
                  [this](const RecordedRequest& r) { return held(Step::Download, download(r)); });
    }

    // Every reply of the step waits this long before it goes out (at most a minute).
    void delay(Step step, int delayMs)
    {
        QMutexLocker lock(&m_mutex);
        // Copied into a reply once its handler is done, so a change reaches later replies but not
        // one already waiting.
        m_delays[step] = delayMs;
    }

    // What the service makes of a document.
    static QByteArray convert(const QByteArray& document)
    {
        // reverse_copy fills the whole buffer, so no uninitialized byte is left: "abc" becomes
        // "cba".
        QByteArray converted(document.size(), Qt::Uninitialized);
        std::reverse_copy(document.cbegin(), document.cend(), converted.begin());
        return converted;
    }
    static QByteArray cloudDocument() { return QByteArrayLiteral("document held in cloud storage"); }

    // Makes the service hold a document already, so its upload is skipped.
    QString preload(const QByteArray& document) { return store(document); }

private:
    // The path starts with a slash, so index 0 is the empty text before it and /api/v5/upload/U1
    // has U1 at index 4. An index past the end gives an empty string.
    static QString segment(const RecordedRequest& r, int index)
    {
        return QString::fromUtf8(r.path).split(QLatin1Char('/')).value(index);
    }

    // The response is built before this body runs, so the handler has released its lock and made
    // its state changes before any wait. The server does the waiting later, without this mutex, so
    // a slow step does not hold up the others.
    ScriptedResponse held(Step step, ScriptedResponse response)
    {
        QMutexLocker lock(&m_mutex);
        const auto delay = m_delays.find(step);
        if (delay != m_delays.end())
            response.delayMs = delay->second;
        return response;
    }

    QString store(const QByteArray& document)
    {
        QMutexLocker lock(&m_mutex);
        const QByteArray md5 = QCryptographicHash::hash(document, QCryptographicHash::Md5).toHex();
        if (!m_fileByMd5.count(md5)) {
            // Files are not removed, so the count plus one is a fresh id: F1, then F2.
            const QString fileId = QStringLiteral("F%1").arg(m_files.size() + 1);
            m_files[fileId] = document;
            m_fileByMd5[md5] = fileId;
        }
        return m_fileByMd5[md5];
    }

    ScriptedResponse startUpload(const RecordedRequest& r)
    {
        const QUrlQuery query(QString::fromUtf8(r.query));
        // Compared with toHex() output, which is lowercase, so an uppercase digest would not
        // match.
        const QByteArray md5 = query.queryItemValue(QStringLiteral("md5")).toLatin1();
        QMutexLocker lock(&m_mutex);
        // A known document gets a file id and no upload id, which leaves nothing to send.
        if (m_fileByMd5.count(md5))
            return ScriptedResponse::json({{QStringLiteral("fileid"), m_fileByMd5[md5]}});
        const QString uploadId = QStringLiteral("U%1").arg(m_uploads.size() + 1);
        // The empty entry counts at once, so a second upload started before any block arrives
        // becomes U2.
        m_uploads[uploadId] = QByteArray();
        m_announced[uploadId] = {md5, query.queryItemValue(QStringLiteral("size")).toLongLong()};
        return ScriptedResponse::json({{QStringLiteral("uploadid"), uploadId},
                                       {QStringLiteral("nextpart"), 1},
                                       {QStringLiteral("nextsize"), m_blockSize}});
    }

    // Blocks are joined in arrival order; the part number does not place them and is just returned
    // plus one. With a block size of 4096, a 10000-byte document sent as asked arrives as 4096,
    // 4096 and 1808 bytes. A block sent twice is added twice, and the size check at the end
    // refuses the upload.
    ScriptedResponse dataBlock(const RecordedRequest& r)
    {
        QMutexLocker lock(&m_mutex);
        QByteArray& received = m_uploads[segment(r, 4)];
        received += r.body;
        const int part = r.header("Upload-Part").toInt();
        return ScriptedResponse::json({{QStringLiteral("currentsize"), received.size()},
                                       {QStringLiteral("nextsize"), m_blockSize},
                                       {QStringLiteral("nextpart"), part + 1}});
    }

    ScriptedResponse endUpload(const RecordedRequest& r)
    {
        QByteArray document;
        Announced announced;
        {
            // The copies let the lock end with this scope: store() below locks the same mutex and
            // would deadlock.
            QMutexLocker lock(&m_mutex);
            document = m_uploads[segment(r, 4)];
            announced = m_announced[segment(r, 4)];
        }
        if (document.size() != announced.size
            || QCryptographicHash::hash(document, QCryptographicHash::Md5).toHex() != announced.md5)
            return ScriptedResponse::json(
                {{QStringLiteral("msg"), QStringLiteral("the upload is not the announced document")}}, 400);
        return ScriptedResponse::json({{QStringLiteral("fileid"), store(document)}});
    }

    ScriptedResponse commit(const RecordedRequest& r)
    {
        const QJsonObject body = QJsonDocument::fromJson(r.body).object();
        // Reads the first entry of files_info. Malformed JSON or a missing key gives empty values
        // down the chain, so the id ends up empty and gets the 404 below.
        const QString fileId = body.value(QStringLiteral("input")).toObject()
                                   .value(QStringLiteral("files_info")).toArray().at(0).toObject()
                                   .value(QStringLiteral("fileid")).toString();
        QMutexLocker lock(&m_mutex);
        if (!m_files.count(fileId))
            return ScriptedResponse::json({{QStringLiteral("msg"), QStringLiteral("no such file")}}, 404);
        const QString jobId = QStringLiteral("J%1").arg(m_results.size() + 1);
        // Converted here, so the result is ready before the first query. Committing one file twice
        // makes two jobs.
        m_results[jobId] = convert(m_files[fileId]);
        return ScriptedResponse::json({{QStringLiteral("jobid"), jobId}});
    }

    ScriptedResponse query(const RecordedRequest& r)
    {
        const QString jobId = segment(r, 4);
        QMutexLocker lock(&m_mutex);
        if (!m_results.count(jobId))
            return ScriptedResponse::json({}, 404);
        // Job J1 names its result R-J1. The download finds the bytes by the job id in its path and
        // does not check this one.
        const QJsonObject resultFile{{QStringLiteral("fileid"), QStringLiteral("R-") + jobId},
                                     {QStringLiteral("size"), m_results[jobId].size()}};
        const QJsonObject result{{QStringLiteral("result_code"), 0},
                                 {QStringLiteral("result_files"), QJsonArray{resultFile}}};
        return ScriptedResponse::json({{QStringLiteral("progress"), 100},
                                       {QStringLiteral("result"), result}});
    }

    ScriptedResponse download(const RecordedRequest& r)
    {
        QByteArray result;
        {
            QMutexLocker lock(&m_mutex);
            if (!m_results.count(segment(r, 4)))
                return ScriptedResponse::json({}, 404);
            result = m_results[segment(r, 4)];
        }
        // Both ends must be given: an open range such as bytes=5-, or no header, gets the whole
        // result.
        static const QRegularExpression rangePattern(QStringLiteral("^bytes=(\\d+)-(\\d+)$"));
        const QRegularExpressionMatch range = rangePattern.match(QString::fromLatin1(r.header("Range")));
        if (!range.hasMatch()) {
            ScriptedResponse whole;
            whole.contentType = "application/octet-stream";
            whole.body = result;
            return whole;
        }
        const qint64 first = range.captured(1).toLongLong();
        // The end is inclusive and is cut to the last byte. For a 10-byte result, bytes=4-99 gives
        // last 9, a length of 6 and a Content-Range of bytes 4-9/10.
        const qint64 last = qMin<qint64>(range.captured(2).toLongLong(), result.size() - 1);
        return ScriptedResponse::partial(
            result.mid(static_cast<int>(first), static_cast<int>(last - first + 1)), first,
            result.size());
    }

    struct Announced
    {
        QByteArray md5;
        // No document has this size, so ending an upload that was never started is refused.
        qint64 size = -1;
    };

    const int m_blockSize;
    // Guards the maps below, which the test's thread also reaches through delay() and preload().
    QMutex m_mutex;
    std::map<QString, QByteArray> m_files;
    std::map<QByteArray, QString> m_fileByMd5;
    std::map<QString, QByteArray> m_uploads;
    std::map<QString, Announced> m_announced;
    std::map<QString, QByteArray> m_results;
    std::map<Step, int> m_delays;
};

} // namespace zntest
