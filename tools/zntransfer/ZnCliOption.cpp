/*
 * Derives an option's environment variable from its long name: output-dir becomes
 * ZNTRANSFER_OUTPUT_DIR.
 */
#include "ZnCliOption.h"

QString ZnCliOption::environmentVariableOf(const QString& name)
{
    // replace() changes the string it is called on, so it works on a copy of the constant name.
    return QStringLiteral("ZNTRANSFER_") + QString(name).replace(QLatin1Char('-'), QLatin1Char('_')).toUpper();
}
