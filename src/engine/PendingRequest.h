#pragma once

#include "netclient/ZnNetworkSerial.h"

// A request in flight: its serial and the channel it was sent on.
struct PendingRequest
{
    ZnNetworkSerial serial;
    qint32 kind = -1;
};
