#pragma once

#include <zntransfer/ZnTransferTaskError.h>

#include <QList>
#include <QObject>
#include <QString>
#include <QVariantList>

#include <functional>

namespace zntest {

// One call an observer received: the method's name and its arguments.
struct ObserverCall
{
    QString method;
    QVariantList arguments;

    // An error, the end of a cancel or progress 100: each ends a task for the host.
    bool endsTask() const;
};

// A host observer that records every call it receives. The module calls its slots by
// name, so they carry the host's names and signatures.
class RecordingObserver : public QObject
{
    Q_OBJECT

public:
    QList<ObserverCall> calls;
    // Runs inside each call once it is recorded, as a host's own handling would.
    std::function<void(const ObserverCall&)> afterCall;

    QList<int> progressFigures() const;
    QList<ObserverCall> endCalls() const;

public slots:
    void onTransferProgress(int progress);
    void onTransferError(ZnTransferTaskError errortype, QString errorcode, QString errormsg);
    void onTransferCancelFinished();

private:
    void record(const ObserverCall& call);
};

} // namespace zntest
