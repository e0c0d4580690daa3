#pragma once

#include <QString>

// The host application's version, sent with every request. Read from the host's settings
// until a value is found, then kept for the life of the module. Shared by every service,
// so access is serialised.
class ZnClientVersion
{
public:
    static QString current();

private:
    static QString readFromSettings();
};
