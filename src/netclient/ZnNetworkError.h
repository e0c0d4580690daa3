#pragma once

#include <QString>

#include <curl/curl.h>

// The error number a failed transfer reports: libcurl's result as the
// QNetworkReply::NetworkError value hosts already know (1 connection refused, 2 remote
// host closed, 3 host not found, 4 timeout, 5 cancelled, 6 TLS handshake failed, ...).
namespace ZnNetworkError {

int fromCurl(CURLcode result, bool throughProxy);
// A proxy that answered the tunnel request with this status instead of opening it.
int fromTunnelStatus(long status);
// What libcurl saw, from the error buffer of the transfer (libcurl's general words for the
// result where the buffer is empty). A TLS handshake met by a plain-HTTP reply says so.
QString textOf(CURLcode result, const char* errorBuffer);

} // namespace ZnNetworkError
