#pragma once

#include "engine/ZnOutputPartFile.h"
#include "engine/ZnResultFile.h"

#include <QFile>
#include <QString>
#include <QVector>

#include <memory>

// The state of one document of a task as it moves through upload, job and download.
// Records live in place in their task's vector and are never copied once files are
// attached; the queues hold pointers to them.
struct FileRecord
{
    qint32 index = -1;      // entry in the task's files (and passwords); -1 for a cloud source
    qint32 currentSize = 0; // where the service wants the next block to start
    qint32 nextPart = 0;
    qint32 nextSize = 0;
    qint32 nextSleep = 0;   // kept as the service sent it; nothing waits on it
    qint64 inputSize = 0;
    std::unique_ptr<QFile> inputFile;
    // The input's MD5 as it was taken while it was staged; empty: the engine takes it.
    QString inputDigest;
    QString outputPath;
    // The result's bytes until they are all in; made when the job has finished.
    std::unique_ptr<ZnOutputPartFile> partFile;
    QString uploadId;
    QString fileId;
    QString jobId;
    QVector<ZnResultFile> resultFiles;
    // Bytes of this file the service has acknowledged so far; never above inputSize.
    qint64 acknowledgedBytes = 0;
    // The block sequence must move: the furthest "currentsize" so far, and how many block
    // replies in a row have not passed it.
    qint32 furthestCurrentSize = 0;
    int repliesWithoutGrowth = 0;
};
