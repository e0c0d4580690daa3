#include "ZnExitStatus.h"

#include "ZnErrorText.h"

namespace {

// QNetworkReply::NetworkError's numbers, as the module reports them, for what the transport
// says when no connection could be made or kept: refused, closed or reset, host not found,
// timeout, TLS handshake, network down or lost, and the same of a proxy.
bool isConnectionFailure(int networkError)
{
    switch (networkError) {
    case 1:
    case 2:
    case 3:
    case 4:
    case 6:
    case 7:
    case 8:
    case 101:
    case 102:
    case 103:
    case 104:
    case 105:
    case 199:
        return true;
    default:
        return false;
    }
}

} // namespace

int ZnExitStatus::ofTaskError(ZnTransferTaskError error, const QString& code)
{
    bool isNumber = false;
    const int number = code.toInt(&isNumber);
    if (error == NetworkError)
        return isNumber && isConnectionFailure(number) ? unreachable : failed;
    if (error == JobFailedError)
        return conversionFailed;
    if (ZnErrorText::carriesHttpStatus(error) && isNumber && (number == 401 || number == 403))
        return credentialsRefused;
    return failed;
}

int ZnExitStatus::ofFailures(const QList<int>& statuses)
{
    if (statuses.isEmpty())
        return done;
    for (int status : statuses) {
        if (status != statuses.first())
            return failed;
    }
    return statuses.first();
}
