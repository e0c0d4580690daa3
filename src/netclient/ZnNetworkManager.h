#pragma once

#include "netclient/ZnNetworkReply.h"
#include "netclient/ZnNetworkRequest.h"
#include "netclient/ZnNetworkSerial.h"

#include <QObject>

#include <memory>

class ZnNetworkChannel;

// Sends requests over HTTP/1.1 or HTTPS and reports each one's end with exactly one
// finished(). The object may live in any thread and request()/abort() may be called from
// any one thread; the transfers run in the library's shared network thread, and
// finished() is emitted from there, never inside request().
//
// Library settings, read when a manager is created:
//   ZNTRANSFER_CA_FILE       PEM file of extra trusted CAs (the system roots stay trusted)
//   ZNTRANSFER_TIMEOUT_MS    transfer inactivity timeout, default 60000
class ZnNetworkManager : public QObject
{
    Q_OBJECT

public:
    explicit ZnNetworkManager(QObject* parent = nullptr);
    // Aborts every request in flight; no finished() is emitted for them afterwards.
    ~ZnNetworkManager() override;

    ZnNetworkSerial request(const ZnNetworkRequest& request);
    // Cancels a request of this manager. Returns false when the serial is not in flight.
    // An aborted request still ends with one finished() carrying OperationCanceledError,
    // unless it had already finished.
    bool abort(const ZnNetworkSerial& serial);

    void setTransferTimeout(int milliseconds);
    int transferTimeout() const;

signals:
    void finished(const ZnNetworkReply& reply);

private:
    std::shared_ptr<ZnNetworkChannel> m_channel;
};
