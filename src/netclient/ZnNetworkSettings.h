#pragma once

#include <QByteArray>
#include <QString>

#include <curl/curl.h>

#include <memory>

class ZnTrustedRoots;

// The library's network settings, taken from the environment when a manager is created.
// Reading and parsing a CA file and the system's bundle is costly, so each is done once per
// process and shared by every manager and connection that names it.
//
//   ZNTRANSFER_TIMEOUT_MS  transfer inactivity timeout in milliseconds, default 60000
//   ZNTRANSFER_RETRIES     attempts made again after a failure that may pass, default 3;
//                          0 makes none
//   ZNTRANSFER_CA_FILE     PEM file of extra trusted CAs; the system's roots stay trusted
//   SSL_CERT_FILE          where the system keeps its roots, when not libcurl's default
class ZnNetworkSettings
{
public:
    static constexpr int defaultTransferTimeout = 60000;
    static constexpr int defaultRetries = 3;

    static ZnNetworkSettings fromEnvironment();

    // Milliseconds without a byte moving after which a transfer is given up.
    int transferTimeout() const { return m_transferTimeout; }
    // How many times a request may go out again after its first attempt.
    int retries() const { return m_retries; }
    // Peer certificate and host name are always verified; extra CAs only add to the roots.
    void applyTlsTo(CURL* easy) const;

private:
    int m_transferTimeout = defaultTransferTimeout;
    int m_retries = defaultRetries;
    // The roots libcurl reads once and keeps, with the rest added to each connection, where
    // libcurl's TLS library is ours.
    std::shared_ptr<ZnTrustedRoots> m_roots;
    // Otherwise libcurl reads them all again for each connection:
    QByteArray m_systemBundle;  // a file name; empty: libcurl's default
    // System roots and extra CAs as one PEM text; empty without extra CAs. Shared, so
    // libcurl may read it in place for as long as a transfer holds these settings.
    QByteArray m_trustedPem;
};
