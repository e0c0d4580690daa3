#pragma once

#include "engine/ZnTransferRequestManager.h"
#include "support/TestServer.h"
#include "support/Wait.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QJsonObject>
#include <QSignalSpy>
#include <QTemporaryDir>

// Read access to the engine's state, for tests that check records and queues.
class ZnRequestManagerProbe
{
public:
    explicit ZnRequestManagerProbe(const ZnTransferRequestManager& manager) : m(manager) {}

    const std::vector<FileRecord>& records() const { return m.fileRecords; }
    const FileRecord* currentFile() const { return m.currentFile; }
    QList<FileRecord*> startUploadQueue() const { return m.startUploadQueue; }
    QList<FileRecord*> dataBlockQueue() const { return m.dataBlockQueue; }
    QList<FileRecord*> endUploadQueue() const { return m.endUploadQueue; }
    QList<FileRecord*> commitQueue() const { return m.commitQueue; }
    QList<FileRecord*> jobList() const { return m.jobList; }
    QList<FileRecord*> downloadQueue() const { return m.downloadQueue; }
    QList<FileRecord*> cloudUploadQueue() const { return m.cloudUploadQueue; }
    QList<PendingRequest> pendingRequests() const { return m.pendingRequests; }
    bool stopped() const { return m.stopped; }
    qint64 uploadedBytes() const { return m.uploadedBytes; }
    qint64 inputBytesTotal() const { return m.inputBytesTotal; }
    qint64 downloadedBytes() const { return m.downloadedBytes; }
    qint64 resultBytesTotal() const { return m.resultBytesTotal; }

private:
    const ZnTransferRequestManager& m;
};

namespace zntest {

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
        QFile file(input);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(content);
        file.close();
        task.files.append({input, dir.filePath(name + QStringLiteral(".out"))});
        return input;
    }

    QByteArray output(int index) const
    {
        QFile file(task.files.at(index).second);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }

    void start() { manager.onStart(&task); }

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
        QList<RecordedRequest> matching;
        for (const RecordedRequest& request : server.requests())
            if (request.method == method && request.path.startsWith(pathPrefix.toUtf8()))
                matching.append(request);
        return matching;
    }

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
