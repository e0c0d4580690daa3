/*
 * Turns each slot call into one entry of a single list, in arrival order, and answers questions
 * about it by filtering on the method name stored as text.
 */
#include "support/RecordingObserver.h"

namespace zntest {

bool ObserverCall::endsTask() const
{
    // The name is tested first because a finished cancel carries no arguments, so at(0) is reached
    // for progress calls alone.
    return method != QLatin1String("onTransferProgress") || arguments.at(0).toInt() == 100;
}

QList<int> RecordingObserver::progressFigures() const
{
    QList<int> figures;
    for (const ObserverCall& call : calls)
        if (call.method == QLatin1String("onTransferProgress"))
            figures.append(call.arguments.at(0).toInt());
    return figures;
}

QList<ObserverCall> RecordingObserver::endCalls() const
{
    QList<ObserverCall> ends;
    for (const ObserverCall& call : calls)
        if (call.endsTask())
            ends.append(call);
    return ends;
}

void RecordingObserver::record(const ObserverCall& call)
{
    // Appended before the callback runs, so afterCall already finds this call in the list.
    calls.append(call);
    if (afterCall)
        afterCall(call);
}

void RecordingObserver::onTransferProgress(int progress)
{
    record({QStringLiteral("onTransferProgress"), {progress}});
}

void RecordingObserver::onTransferError(ZnTransferTaskError errortype, QString errorcode,
                                        QString errormsg)
{
    // The error type is stored as a plain int, so compare it as one.
    record({QStringLiteral("onTransferError"), {int(errortype), errorcode, errormsg}});
}

void RecordingObserver::onTransferCancelFinished()
{
    record({QStringLiteral("onTransferCancelFinished"), {}});
}

} // namespace zntest
