#pragma once

#include <QString>

// The help text beyond the options: examples, what the local service converts, the
// settings read from the environment and the config file, and the exit statuses.
class ZnCliHelp
{
public:
    static QString text(const QString& optionsHelp, const QString& secretKeyVariable);
    // The local service's conversions, a line each.
    static QString localConversions();
    // --list-formats: "FROM TO", a pair a line.
    static QString conversionPairs();
};
