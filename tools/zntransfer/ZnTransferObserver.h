#pragma once

#include <zntransfer/ZnTransferTaskError.h>

#include <QObject>
#include <QString>

// The object the module notifies. The module calls these slots by name, queued into the
// thread the observer lives in; names and parameter types are the module's contract.
class ZnTransferObserver : public QObject
{
    Q_OBJECT
public:
    using QObject::QObject;

public slots:
    void onTransferProgress(int progress);
    void onTransferError(ZnTransferTaskError error, QString code, QString message);
    void onTransferCancelFinished();

signals:
    void progressed(int progress);
    void failed(ZnTransferTaskError error, const QString& code, const QString& message);
    void cancelFinished();
};
