/*
 * Checks the module's environment settings one after another and stops at the first fault, so a
 * later check runs only while reason is still empty. An empty result means that no check objected.
 */
#include "ZnModuleEnvironment.h"

#include "ZnRunChecks.h"

#include <QtGlobal>

QString ZnModuleEnvironment::fault()
{
    QString reason = wholeNumberFault("ZNTRANSFER_TIMEOUT_MS", 1, QStringLiteral("a whole number of milliseconds above 0"));
    if (reason.isEmpty())
        reason = wholeNumberFault("ZNTRANSFER_RETRIES", 0, QStringLiteral("a whole number of retries, 0 or more"));
    if (reason.isEmpty())
        reason = wholeNumberFault("ZNTRANSFER_CANCEL_BUDGET_MS", 1,
                                  QStringLiteral("a whole number of milliseconds above 0"));
    if (reason.isEmpty())
        ZnRunChecks::caFileIsUsable(&reason);
    return reason;
}

// The module reads these with qEnvironmentVariableIntValue and takes a value at or above
// its minimum.
QString ZnModuleEnvironment::wholeNumberFault(const char* variable, int minimum, const QString& wanted)
{
    if (qEnvironmentVariableIsEmpty(variable))
        return QString();
    // ok turns false for text that is no number or does not fit an int. "-1" does parse, so for
    // ZNTRANSFER_RETRIES it is the minimum of 0 that refuses it.
    bool ok = false;
    const int value = qEnvironmentVariableIntValue(variable, &ok);
    if (ok && value >= minimum)
        return QString();
    return QStringLiteral("%1=%2: not %3").arg(QLatin1String(variable), qEnvironmentVariable(variable).left(60), wanted);
}
