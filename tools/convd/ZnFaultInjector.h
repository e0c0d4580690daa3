#pragma once

#include "ZnFault.h"

namespace httplib {
struct Request;
struct Response;
}

// Applies an injected fault around a request's handler: a delay or an ignored Range before
// it runs, a replaced status or a spoilt body after.
class ZnFaultInjector
{
public:
    static void beforeHandler(const ZnFault& fault, httplib::Request& request);
    static void afterHandler(const ZnFault& fault, httplib::Response& response);

private:
    static void sendAtMost(httplib::Response& response, size_t bytesBeforeDrop);
};
