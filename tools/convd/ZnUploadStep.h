#pragma once

#include <QString>

// What one step of an upload came to, in the terms of the reply the client gets.
struct ZnUploadStep
{
    int status = 200;  // the HTTP status of the reply
    QString message;   // why, when the status is not 200
    QString uploadId;
    QString fileId;
    qint64 currentSize = 0;  // bytes received so far: where the next block starts
    qint32 nextSize = 0;     // length of the next block; 0 when every byte has arrived
    qint32 nextPart = 0;
    // The block is accepted; its reply waits for the block before it to be done.
    bool awaitsTheBlockBefore = false;

    static ZnUploadStep refused(int status, const QString& message)
    {
        ZnUploadStep step;
        step.status = status;
        step.message = message;
        return step;
    }
};
