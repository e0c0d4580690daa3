#pragma once

#include <zntransfer/ZnTransferTaskError.h>

#include <QList>
#include <QString>

// How a zntransfer run ends, as its exit status tells scripts: each kind of failure has a
// status of its own, so that a script can tell a service it should retry later from
// credentials to fix or a document that will never convert.
class ZnExitStatus
{
public:
    static constexpr int done = 0;                // every result written (or kept by the service, as asked)
    static constexpr int failed = 1;              // a file operation, a protocol fault, or failures of several kinds
    static constexpr int usage = 2;               // the command line cannot be used; nothing was started
    static constexpr int unreachable = 3;         // the service could not be reached, or the connection broke
    static constexpr int credentialsRefused = 4;  // the service refused the access key or the signature
    static constexpr int conversionFailed = 5;    // the service's job failed, or nothing converts this pair
    static constexpr int outputExists = 6;        // an output exists, and neither --force nor --skip-existing
    static constexpr int timedOut = 124;          // --timeout passed; the tasks were cancelled with the service
    // A run ended by a signal exits 128 + its number (ZnInterruptWatcher::exitStatusFor).

    // The status of a task that failed with this category and code (a QNetworkReply::NetworkError
    // number for a network error, the HTTP status for a refused request).
    static int ofTaskError(ZnTransferTaskError error, const QString& code);
    // The status of a run whose documents failed with these statuses: theirs when they agree.
    static int ofFailures(const QList<int>& statuses);
};
