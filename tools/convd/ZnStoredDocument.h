#pragma once

#include <QByteArray>
#include <QString>

// A document the service holds on disk, as the client announced it when uploading.
struct ZnStoredDocument
{
    QString fileId;
    QString path;
    QByteArray md5;  // 32 lower-case hexadecimal digits
    qint64 size = 0;
    QString type;    // lower-case suffix: "txt", "docx"; may be empty
    QString holder;  // the client address whose share of the store it takes
};
