#pragma once

#include <curl/curl.h>

// The error number a failed transfer reports: libcurl's result as the
// QNetworkReply::NetworkError value hosts already know (1 connection refused, 2 remote
// host closed, 3 host not found, 4 timeout, 5 cancelled, 6 TLS handshake failed, ...).
namespace ZnNetworkError {

int fromCurl(CURLcode result, bool throughProxy);
// A proxy that answered the tunnel request with this status instead of opening it.
int fromTunnelStatus(long status);

} // namespace ZnNetworkError
