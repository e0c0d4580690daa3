#pragma once

#include <QByteArray>
#include <QMutex>

#include <curl/curl.h>

#include <memory>
#include <vector>

typedef struct x509_st X509;
typedef struct x509_store_st X509_STORE;

// What TLS connections trust besides the system's bundle: the extra roots a host names,
// parsed once per process, and the system's directory of hashed roots. libcurl keeps the
// roots it read for the next connections only when they come from a bundle file alone: with
// a directory of roots or roots in memory as well, it parses the whole bundle again for each
// new connection, some 40 ms of the network thread's time where the handshake takes 5. So
// libcurl reads the bundle alone and keeps it, and each connection's roots get the rest from
// here, once libcurl has made them.
class ZnTrustedRoots
{
public:
    // The same files always give the same roots; none where there is no bundle file or
    // libcurl's TLS library is not the one linked here.
    static std::shared_ptr<ZnTrustedRoots> shared(const QByteArray& bundleFile,
                                                  const QByteArray& hashedDirectory,
                                                  const QByteArray& extraFile);
    ZnTrustedRoots(const QByteArray& bundleFile, const QByteArray& hashedDirectory,
                   const QByteArray& extraFile);
    ~ZnTrustedRoots();
    ZnTrustedRoots(const ZnTrustedRoots&) = delete;
    ZnTrustedRoots& operator=(const ZnTrustedRoots&) = delete;

    // Sets the transfer's roots up so.
    void applyTo(CURL* easy);

private:
    static CURLcode onTlsContext(CURL* easy, void* tlsContext, void* roots);
    bool addTo(X509_STORE* store);
    void readExtrasOnce();

    const QByteArray m_bundleFile;
    const QByteArray m_hashedDirectory;
    const QByteArray m_extraFile;
    // Connections of any thread may ask for the extra roots.
    QMutex m_lock;
    bool m_read = false;
    bool m_readable = false;  // the extra file gave its certificates, or named none
    std::vector<X509*> m_extras;
};
