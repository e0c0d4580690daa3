#include "support/QtFaultWarnings.h"

#include <gtest/gtest.h>

#include <QtGlobal>

namespace zntest {

namespace {

QtMessageHandler previousHandler = nullptr;

// Each of these texts starts a warning that Qt gives instead of failing.
const char* const faultMarks[] = {
    "QObject::connect",               // a signal or slot that does not exist or match
    "QSocketNotifier",                // a socket watched from a thread it does not belong to
    "Dead lock detected",             // a blocking queued call into the caller's own thread
    "Cannot create children",         // a parent that lives in another thread
    "Cannot queue arguments",         // a type sent across threads that was never registered
    "Cannot send events to objects owned by a different thread",
    "Timers cannot be started from another thread",
    "Timers cannot be stopped from another thread",
    "QThread: Destroyed while thread is still running",
    "QObject::setParent: Cannot set parent",
    "QObject::moveToThread: Current thread",
};

void failOnFault(QtMsgType type, const QMessageLogContext& context, const QString& message)
{
    if (type != QtDebugMsg && type != QtInfoMsg && QtFaultWarnings::isFault(message))
        ADD_FAILURE() << "Qt reported a fault: " << message.toStdString();
    if (previousHandler)
        previousHandler(type, context, message);
}

} // namespace

void QtFaultWarnings::install()
{
    previousHandler = qInstallMessageHandler(&failOnFault);
}

bool QtFaultWarnings::isFault(const QString& message)
{
    for (const char* mark : faultMarks)
        if (message.contains(QLatin1String(mark)))
            return true;
    return false;
}

} // namespace zntest
