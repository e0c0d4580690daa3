#pragma once

#include <QString>

#include <functional>

// Copies standard input into a new file, a piece at a time as it arrives. While it waits for
// input the event loop runs, so that an interrupt still reaches the program when nothing comes
// (a terminal nobody types into, a writer that hangs).
class ZnStandardInputCopy
{
public:
    enum class Result { Done, Failed, Stopped };

    // stopped is asked whenever events have run; true ends the copy.
    static Result copyTo(const QString& path, const std::function<bool()>& stopped, QString* error);
};
