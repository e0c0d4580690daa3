#pragma once

#include <QString>

// The module's own settings in the environment. The module quietly falls back to its
// defaults on a value it cannot use; zntransfer refuses one before anything starts, so that
// a mistyped setting does not go unnoticed. Each is read by the rule the module applies.
class ZnModuleEnvironment
{
public:
    // The first setting that cannot be used, named with its value and its fault; empty when
    // all can.
    static QString fault();

private:
    static QString wholeNumberFault(const char* variable, int minimum, const QString& wanted);
};
