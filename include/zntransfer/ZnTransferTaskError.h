#pragma once

#include <QMetaType>

// The category of a failed task, as the observer's "onTransferError" receives it.
enum ZnTransferTaskError : qint32 {
    StartUploadError = 0,
    UploadDataBlockError = 1,
    EndUploadError = 3,
    StartUploadCloudError = 4,
    CommitError = 5,
    QueryError = 6,
    DownloadError = 7,
    OutputFileError = 9,
    NetworkError = 11,
    JobFailedError = 12,
    PasswordCountError = 13,
};

Q_DECLARE_METATYPE(ZnTransferTaskError)
