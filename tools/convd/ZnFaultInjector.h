#pragma once

#include "ZnFault.h"

struct ZnHttpRequest;
struct ZnHttpResponse;

// Applies an injected fault around a request's handler: a delay or an ignored Range before
// it runs, a replaced status or a spoilt body after, or a slow write of the block it carries.
class ZnFaultInjector
{
public:
    // True when the request is to wait first: the response holds it for the delay.
    static bool delays(const ZnFault& fault, ZnHttpResponse& response);
    static void beforeHandler(const ZnFault& fault, ZnHttpRequest& request);
    static void afterHandler(const ZnFault& fault, ZnHttpResponse& response);
    // How much longer the write of the block the request carries is to take.
    static int writeDelayMs(const ZnHttpRequest& request);
};
