#pragma once

#include <QJsonObject>
#include <QList>
#include <QMetaType>
#include <QPair>
#include <QString>

// Everything one transfer task needs. The host builds this record and the module keeps
// its own copy; member order and types are shared with the host and must not change.
struct ZnTransferTask
{
    QString scheme;       // empty: "https"
    QString host;         // empty: the module's default service host
    QString port;         // empty: "443"
    QString requestTagA;  // the host's tags for its own network client; this one needs none
    QString requestTagB;
    QString sessionId;
    QString accessKey;
    QString secretKey;
    qint32 dcMode = 0;    // non-zero: commit type "dc", else "preview"
    QList<QPair<QString, QString>> files;      // (input path, output path) per document
    QString commitSuffix;
    QString egType;
    QList<QPair<QString, QString>> passwords;  // (open, edit) per document, or empty
    QJsonObject dcParams;
    QString toFormat;
    QString previewFormat;
    QString storageType;  // "ic": results are downloaded into the output paths
    QJsonObject storageParams;
    qint32 reservedInt1 = 0;
    qint32 reservedInt2 = 0;
    QJsonObject reservedJson;
    bool cloudUpload = false;  // start from a document in cloud storage
    QString spaceType;
    qint32 cloudSize = 0;
    QString cloudType;
    QString cloudMd5;
    QJsonObject cloudParams;
};

Q_DECLARE_METATYPE(ZnTransferTask)
Q_DECLARE_METATYPE(ZnTransferTask*)
