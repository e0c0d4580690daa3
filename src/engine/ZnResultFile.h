#pragma once

#include <QString>

// One result file of a finished job, as its query named it, and how much of it has been
// asked for.
struct ZnResultFile
{
    QString fileId;
    qint64 size = 0;       // 0: the service did not say
    qint64 requested = 0;  // the engine's own count, never the service's
};
