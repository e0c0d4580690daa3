#pragma once

#include "engine/ZnTransferRequestManager.h"
#include "support/QtPrinters.h"
#include "support/RecordedRequests.h"
#include "support/ScopedEnvironment.h"
#include "support/TestContent.h"
#include "support/TestServer.h"
#include "support/Wait.h"

#include <algorithm>
#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QDir>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QUrlQuery>

#include <string>
#include <tuple>
#include <vector>

// Read access to the state of the engine's last run, for tests that check records and
// queues; before the first run everything reads as empty.
class ZnRequestManagerProbe
{
public:
    explicit ZnRequestManagerProbe(const ZnTransferRequestManager& manager) : m(manager) {}

    const ZnTransferTaskRun* run() const { return m.run.get(); }
    const std::vector<FileRecord>& records() const
    {
        static const std::vector<FileRecord> none;
        return run() ? run()->fileRecords : none;
    }
    const FileRecord* currentFile() const { return run() ? run()->currentFile : nullptr; }
    QList<FileRecord*> startUploadQueue() const { return queue(&ZnTransferTaskRun::startUploadQueue); }
    QList<FileRecord*> dataBlockQueue() const { return queue(&ZnTransferTaskRun::dataBlockQueue); }
    QList<FileRecord*> endUploadQueue() const { return queue(&ZnTransferTaskRun::endUploadQueue); }
    QList<FileRecord*> commitQueue() const { return queue(&ZnTransferTaskRun::commitQueue); }
    QList<FileRecord*> jobList() const { return queue(&ZnTransferTaskRun::jobList); }
    QList<FileRecord*> downloadQueue() const { return queue(&ZnTransferTaskRun::downloadQueue); }
    QList<FileRecord*> cloudUploadQueue() const { return queue(&ZnTransferTaskRun::cloudUploadQueue); }
    QList<PendingRequest> pendingRequests() const { return run() ? run()->pendingRequests : QList<PendingRequest>(); }
    QList<PendingRequest> cancelRequests() const { return run() ? run()->cancelRequests : QList<PendingRequest>(); }
    bool stopped() const { return run() && run()->stopped; }
    qint64 uploadedBytes() const { return run() ? run()->uploadedBytes : 0; }
    qint64 inputBytesTotal() const { return run() ? run()->inputBytesTotal : 0; }
    qint64 downloadedBytes() const { return run() ? run()->downloadedBytes : 0; }
    qint64 resultBytesTotal() const { return run() ? run()->resultBytesTotal : 0; }
    // The last digest the engine itself took; empty when it took none.
    QString engineDigest() const { return run() ? run()->digest.hex() : QString(); }

private:
    QList<FileRecord*> queue(QList<FileRecord*> ZnTransferTaskRun::*member) const
    {
        return run() ? run()->*member : QList<FileRecord*>();
    }

    const ZnTransferRequestManager& m;
};

namespace zntest {

// An error (category, code, message) as one text, so that a failed comparison shows all three.
inline std::string describe(const std::tuple<int, QString, QString>& error)
{
    return QStringLiteral("%1 \"%2\" \"%3\"")
        .arg(std::get<0>(error))
        .arg(std::get<1>(error), std::get<2>(error))
        .toStdString();
}

// The records of a queue by their index in the task.
inline QList<int> indexesOf(const QList<FileRecord*>& queue)
{
    QList<int> indexes;
    for (const FileRecord* record : queue)
        indexes.append(record->index);
    return indexes;
}

// The document's file name as a start upload carries it: Base64url in the query.
inline QString fileNameOnWire(const RecordedRequest& startUpload)
{
    const QUrlQuery query(QString::fromUtf8(startUpload.query));
    return QString::fromUtf8(QByteArray::fromBase64(
        query.queryItemValue(QStringLiteral("name"), QUrl::FullyDecoded).toLatin1(),
        QByteArray::Base64UrlEncoding));
}

// The part files a directory holds: hidden names that end in ".part".
inline QStringList partFilesIn(const QString& directory)
{
    return QDir(directory).entryList({QStringLiteral(".*.part")},
                                     QDir::Files | QDir::Hidden | QDir::System);
}

// The one entry of a commit's "files_info".
inline QJsonObject filesInfoElement(const RecordedRequest& commit)
{
    return QJsonDocument::fromJson(commit.body).object().value(QStringLiteral("input")).toObject()
        .value(QStringLiteral("files_info")).toArray().at(0).toObject();
}

// An engine in the test's own thread, talking to a scripted loopback server. Replies
// reach the engine by queued calls from the network thread, as they do in the module.
class EngineTest : public ::testing::Test
{
protected:
    explicit EngineTest(TestServer::Tls tls = TestServer::Tls::None)
        : server(tls),
          errors(&manager, &ZnTransferRequestManager::signalError),
          steps(&manager, &ZnTransferRequestManager::signalTransferStep),
          uploadBytes(&manager, &ZnTransferRequestManager::signalUploadByte),
          jobProgress(&manager, &ZnTransferRequestManager::signalQueryTransferProgress),
          downloadBytes(&manager, &ZnTransferRequestManager::signalDownloadByte),
          cancelFinished(&manager, &ZnTransferRequestManager::signalTransferCancelFinished)
    {
        task.scheme = server.scheme();
        task.host = server.host();
        task.port = QString::number(server.port());
        task.accessKey = QStringLiteral("AK");
        task.secretKey = QStringLiteral("SK");
        task.sessionId = QStringLiteral("session");
        task.commitSuffix = QStringLiteral("convert");
        task.storageType = QStringLiteral("ic");
        manager.setQueryPollPause(10);
    }

    // A local input file with the given content and its output path, appended to the task.
    QString addDocument(const QString& name, const QByteArray& content)
    {
        const QString input = dir.filePath(name);
        EXPECT_TRUE(writeFile(input, content));
        task.files.append({input, dir.filePath(name + QStringLiteral(".out"))});
        return input;
    }

    // Documents of distinct content, so the service gives each its own job J1, J2, ...
    void addDocuments(int count)
    {
        for (int i = 1; i <= count; ++i)
            addDocument(QStringLiteral("document%1.txt").arg(i), "document number " + QByteArray::number(i));
    }

    QByteArray output(int index) const { return contentOf(task.files.at(index).second); }

    void start() { manager.onStart(task); }

    bool finished() const { return stepSeen(TransferFinished); }
    bool ended() const { return finished() || errors.count() > 0 || cancelFinished.count() > 0; }
    bool waitForEnd(int timeoutMs = 10000) { return waitFor([this] { return ended(); }, timeoutMs); }

    bool stepSeen(ZnTransferStep step) const
    {
        for (const QList<QVariant>& arguments : steps)
            if (arguments.at(0).value<ZnTransferStep>() == step)
                return true;
        return false;
    }

    QList<ZnTransferStep> stepList() const
    {
        QList<ZnTransferStep> list;
        for (const QList<QVariant>& arguments : steps)
            list.append(arguments.at(0).value<ZnTransferStep>());
        return list;
    }

    std::vector<int> stepNumbers() const
    {
        const QList<ZnTransferStep> list = stepList();
        return std::vector<int>(list.cbegin(), list.cend());
    }

    // The first error as (category, code, message).
    std::tuple<int, QString, QString> firstError() const
    {
        if (errors.isEmpty())
            return {-1, QString(), QString()};
        const QList<QVariant>& e = errors.first();
        return {e.at(0).value<ZnTransferTaskError>(), e.at(1).toString(), e.at(2).toString()};
    }

    QList<RecordedRequest> requestsTo(const QByteArray& method, const QString& pathPrefix) const
    {
        return zntest::requestsTo(server, method, pathPrefix.toUtf8());
    }

    // The paths of the requests that came after the first `count`, each of them a cancel,
    // sorted: a stop sends its cancels at once, so they may arrive in any order.
    QList<QByteArray> cancelsAfter(int count) const
    {
        QList<QByteArray> paths;
        for (const RecordedRequest& request : server.requests().mid(count)) {
            EXPECT_EQ(request.method, QByteArray("DELETE")) << request.path.toStdString();
            paths.append(request.path);
        }
        std::sort(paths.begin(), paths.end());
        return paths;
    }

    // The engine's own handling of each failure; the network client's retries of them are
    // tested with the loaded module.
    const ScopedEnvironment retriesOff{"ZNTRANSFER_RETRIES", "0"};
    TestServer server;
    QTemporaryDir dir;
    ZnTransferTask task;
    ZnTransferRequestManager manager;
    ZnRequestManagerProbe probe{manager};
    QSignalSpy errors;
    QSignalSpy steps;
    QSignalSpy uploadBytes;
    QSignalSpy jobProgress;
    QSignalSpy downloadBytes;
    QSignalSpy cancelFinished;
};

} // namespace zntest
