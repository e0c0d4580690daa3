#pragma once

#include "netclient/ZnNetworkReply.h"
#include "netclient/ZnNetworkSerial.h"

#include <QObject>
#include <QTimer>

class QNetworkReply;

// One request on the wire. Lives in the network thread: watches its reply for inactivity,
// reports its end once, and reads the outcome.
class ZnNetworkTransfer final : public QObject
{
    Q_OBJECT

public:
    // A non-positive inactivity timeout means none.
    ZnNetworkTransfer(ZnNetworkSerial serial, QNetworkReply* reply, int inactivityTimeout,
                      qint64 replyLimit, QObject* parent);
    // Aborts a reply still running, without reporting its end.
    ~ZnNetworkTransfer() override;

    ZnNetworkSerial serial() const { return m_serial; }
    // Ends the transfer with OperationCanceledError; finished() is emitted inside the call.
    void abort();
    ZnNetworkReply result() const;

signals:
    void finished(ZnNetworkTransfer* transfer);

private:
    void onProgress();
    void onDownloadProgress(qint64 received);
    void onInactive();
    void onReplyFinished();
    int errorValue(int httpStatus, const QByteArray& body) const;
    bool isCutShort(const QByteArray& body) const;

    const ZnNetworkSerial m_serial;
    QNetworkReply* const m_reply;
    const qint64 m_replyLimit;
    QTimer m_inactivity;
    bool m_timedOut = false;
    bool m_overLimit = false;
    bool m_ended = false;
};
