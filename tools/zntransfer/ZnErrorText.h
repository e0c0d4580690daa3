#pragma once

#include <zntransfer/ZnTransferTaskError.h>

#include <QString>

// A failed task in one line for people: what failed, as a phrase; for a network failure
// what its number means; the code in brackets; and the service's own message.
//   could not reach the service: connection refused [1]
//   the connection to the service broke: the service closed or reset it [2]: Empty reply from server
//   upload start failed: the service refused the credentials [401]: the signature does not match
class ZnErrorText
{
public:
    // transferTimeoutMs: the module's inactivity timeout, which a timeout's text names.
    static QString describe(ZnTransferTaskError error, const QString& code, const QString& message,
                            int transferTimeoutMs);
    // Whether the code of an error of this category is the service's HTTP status.
    static bool carriesHttpStatus(ZnTransferTaskError error);
    static QString categoryPhrase(ZnTransferTaskError error);
    // The phrase for this failure: a network error tells a connection never made from one
    // that broke.
    static QString categoryPhrase(ZnTransferTaskError error, const QString& code);
    // What a network error number (QNetworkReply::NetworkError) means; empty when unknown.
    static QString networkMeaning(int networkError, int transferTimeoutMs);
    // The service's message made fit for a terminal: the text of {"msg": ...} when it is
    // that, without control characters, at most a few hundred characters.
    static QString readableMessage(const QString& message);

private:
    static QString statusMeaning(int status);
};
