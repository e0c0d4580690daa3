#pragma once

#include "netclient/ZnNetworkReply.h"
#include "netclient/ZnNetworkRequest.h"
#include "netclient/ZnNetworkSerial.h"

#include <QObject>

// What the engine needs of a transport: it takes requests and reports the end of each
// with exactly one finished(), never from inside request(). ZnNetworkManager is the one
// that goes over the network.
class ZnRequestChannel : public QObject
{
    Q_OBJECT

public:
    using QObject::QObject;

    virtual ZnNetworkSerial request(const ZnNetworkRequest& request) = 0;
    // Returns false when the serial is not in flight. An aborted request still ends with
    // one finished() carrying OperationCanceledError, unless it had already finished.
    virtual bool abort(const ZnNetworkSerial& serial) = 0;

signals:
    void finished(const ZnNetworkReply& reply);
};
