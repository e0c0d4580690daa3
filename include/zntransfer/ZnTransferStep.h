#pragma once

#include <QMetaType>

// Milestones of a task inside the engine; only TransferFinished reaches the host.
enum ZnTransferStep : qint32 {
    UploadStarted = 0,
    CloudUploadStarted = 1,
    StartUploadDone = 2,
    DataBlocksDone = 3,
    EndUploadDone = 4,
    DownloadStarted = 6,
    TransferFinished = 8,
};

Q_DECLARE_METATYPE(ZnTransferStep)
