#pragma once

#include <QList>
#include <QPair>
#include <QString>

struct ZnTransferTask;

// Looks at the paths that are to receive a task's results before anything is sent, and
// never opens one (opening a FIFO waits for a reader): each must name a regular file or
// nothing yet, in a directory that exists, and no two may name one file, or one result
// would be written over the other.
class ZnOutputPathCheck
{
public:
    // Whether the task writes its results into its output paths at all: results that stay
    // in the service's storage, and a document taken from it, leave them unused.
    static bool writesOutputs(const ZnTransferTask& task);
    // Empty when every output can receive its result; otherwise what is wrong, with the path.
    static QString problemWith(const QList<QPair<QString, QString>>& files);

private:
    static QString problemWithOutput(const QString& output);
    // The file an output names: symbolic links resolved, the directory made canonical.
    static QString identity(const QString& output);
};
