#pragma once

#include <QtNetwork/qtnetworkglobal.h>

#if QT_CONFIG(ssl)
#include <QSslConfiguration>
#endif

class QNetworkRequest;

// The library's network settings, taken from the environment when a manager is created.
class ZnNetworkSettings
{
public:
    static constexpr int defaultTransferTimeout = 60000;

    static ZnNetworkSettings fromEnvironment();

    // Milliseconds without a byte moving after which a transfer is given up.
    int transferTimeout() const { return m_transferTimeout; }
    // Peer certificate and host name are always verified; extra CAs only add to the roots.
    void applyTlsTo(QNetworkRequest& request) const;

private:
    int m_transferTimeout = defaultTransferTimeout;
#if QT_CONFIG(ssl)
    QSslConfiguration m_tls;
#endif
};
