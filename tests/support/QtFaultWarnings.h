#pragma once

#include <QString>

namespace zntest {

// Qt reports some faults only as a warning and goes on: a connection that was not made, an
// object used from the wrong thread, a blocking call into the caller's own thread, an
// argument that cannot be queued. Once installed, such a warning fails the running test,
// so the fault fails every build, not only one that is watched. Every other message goes
// on to the handler that was installed before.
class QtFaultWarnings
{
public:
    static void install();
    static bool isFault(const QString& message);
};

} // namespace zntest
