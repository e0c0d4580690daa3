/*
 * Carries out a fault by changing the request or the response, each method passing over the
 * actions that are not its own. Nothing here sleeps or closes a connection: delays and broken
 * replies are only noted in the response's fields, and a slow write is only returned as a number.
 */
#include "ZnFaultInjector.h"

#include "ZnHttpReply.h"
#include "ZnHttpRequest.h"
#include "ZnHttpResponse.h"

bool ZnFaultInjector::delays(const ZnFault& fault, ZnHttpResponse& response)
{
    if (fault.action != ZnFault::Action::Delay)
        return false;
    ZnHttpResponse::Hold hold;
    // The value is in milliseconds.
    hold.deadline.setRemainingTime(fault.value);
    hold.counted = false;
    response.hold = hold;
    return true;
}

void ZnFaultInjector::beforeHandler(const ZnFault& fault, ZnHttpRequest& request)
{
    if (fault.action == ZnFault::Action::IgnoreRange)
        request.headers.remove("range");
}

// A dropped or cut reply announces its whole body in its headers and ends the connection
// after none or half of it; a hung-up one sends nothing, though its request was carried out.
void ZnFaultInjector::afterHandler(const ZnFault& fault, ZnHttpResponse& response)
{
    switch (fault.action) {
    case ZnFault::Action::Status:
        // The handler has run by now, so the client sees a failure although the request may have
        // taken effect.
        ZnHttpReply::failure(response, fault.value, QStringLiteral("an injected fault"));
        // Zero seconds still sends the header; only a negative value leaves it out.
        if (fault.retryAfterSeconds >= 0)
            response.setHeader("Retry-After", QByteArray::number(fault.retryAfterSeconds));
        return;
    case ZnFault::Action::Drop:
        response.dropAfterBytes = 0;
        return;
    case ZnFault::Action::HangUp:
        response.hangUp = true;
        return;
    case ZnFault::Action::Cut:
        // A body of 101 bytes is cut after 50; one of a single byte loses everything, as with
        // Drop.
        response.dropAfterBytes = response.bodyLength() / 2;
        return;
    case ZnFault::Action::Malformed:
        return response.setContent("{\"progress\": 5, \"fileid\": [", "application/json");
    case ZnFault::Action::Empty:
        return response.setContent(QByteArray(), "application/json");
    case ZnFault::Action::Delay:
    case ZnFault::Action::IgnoreRange:
    case ZnFault::Action::SlowWrite:
        return;
    }
}

int ZnFaultInjector::writeDelayMs(const ZnHttpRequest& request)
{
    return request.fault && request.fault->action == ZnFault::Action::SlowWrite ? request.fault->value : 0;
}
