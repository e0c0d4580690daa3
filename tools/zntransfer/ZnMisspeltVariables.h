#pragma once

#include <QString>
#include <QStringList>

// ZNTRANSFER_* variables that zntransfer does not read are left alone, as other programs
// leave theirs; one a letter or two away from a setting is most likely that setting
// mistyped, and would silently do nothing.
class ZnMisspeltVariables
{
public:
    // A warning for each such variable of the environment, naming the setting it is near.
    // secretVariable: the variable the secret key is read from, known as well.
    static QStringList warnings(const QString& secretVariable);

private:
    static QStringList knownVariables(const QString& secretVariable);
    static int distance(const QString& a, const QString& b);
};
