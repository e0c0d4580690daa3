#include "netclient/ZnNetworkSettings.h"

#include "netclient/ZnTrustedRoots.h"

#include <QFile>
#include <QHash>
#include <QMutex>
#include <QMutexLocker>
#include <QPair>
#include <QtGlobal>

namespace {

int transferTimeoutFromEnvironment()
{
    bool ok = false;
    const int milliseconds = qEnvironmentVariableIntValue("ZNTRANSFER_TIMEOUT_MS", &ok);
    return ok && milliseconds > 0 ? milliseconds : ZnNetworkSettings::defaultTransferTimeout;
}

int retriesFromEnvironment()
{
    bool ok = false;
    const int retries = qEnvironmentVariableIntValue("ZNTRANSFER_RETRIES", &ok);
    return ok && retries >= 0 ? retries : ZnNetworkSettings::defaultRetries;
}

// Where libcurl was built to find the system's roots: a bundle file and a directory of
// hashed roots, either possibly empty.
struct LibcurlRoots
{
    QByteArray bundleFile;
    QByteArray hashedDirectory;
};

LibcurlRoots readLibcurlRoots()
{
    LibcurlRoots roots;
    CURL* const easy = curl_easy_init();
    char* path = nullptr;
    if (easy && curl_easy_getinfo(easy, CURLINFO_CAINFO, &path) == CURLE_OK && path)
        roots.bundleFile = path;
#if LIBCURL_VERSION_NUM >= 0x075400
    path = nullptr;
    if (easy && curl_easy_getinfo(easy, CURLINFO_CAPATH, &path) == CURLE_OK && path)
        roots.hashedDirectory = path;
#endif
    curl_easy_cleanup(easy);
    return roots;
}

const LibcurlRoots& libcurlRoots()
{
    static const LibcurlRoots roots = readLibcurlRoots();
    return roots;
}

QByteArray readFile(const QString& name)
{
    QFile file(name);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// The system's roots followed by the extra CAs. libcurl takes a PEM text given in memory
// instead of its bundle file, so the roots are part of it.
QByteArray combinedPem(const QByteArray& systemBundle, const QString& extraFile)
{
    const QByteArray extras = readFile(extraFile);
    if (!extras.contains("-----BEGIN CERTIFICATE-----"))
        return QByteArray();
    const QByteArray bundleFile = systemBundle.isEmpty() ? libcurlRoots().bundleFile : systemBundle;
    return readFile(QFile::decodeName(bundleFile)) + '\n' + extras;
}

QByteArray sharedTrustedPem(const QByteArray& systemBundle, const QString& extraFile)
{
    static QMutex lock;
    static QHash<QPair<QByteArray, QString>, QByteArray> known;

    QMutexLocker locker(&lock);
    const auto key = qMakePair(systemBundle, extraFile);
    auto found = known.find(key);
    if (found == known.end())
        found = known.insert(key, combinedPem(systemBundle, extraFile));
    return found.value();
}

} // namespace

ZnNetworkSettings ZnNetworkSettings::fromEnvironment()
{
    ZnNetworkSettings settings;
    settings.m_transferTimeout = transferTimeoutFromEnvironment();
    settings.m_retries = retriesFromEnvironment();
    settings.m_systemBundle = qgetenv("SSL_CERT_FILE");
    const QString extraFile = qEnvironmentVariable("ZNTRANSFER_CA_FILE");
    const LibcurlRoots& system = libcurlRoots();
    settings.m_roots = ZnTrustedRoots::shared(
        settings.m_systemBundle.isEmpty() ? system.bundleFile : settings.m_systemBundle, system.hashedDirectory,
        QFile::encodeName(extraFile));
    if (!settings.m_roots && !extraFile.isEmpty())
        settings.m_trustedPem = sharedTrustedPem(settings.m_systemBundle, extraFile);
    return settings;
}

void ZnNetworkSettings::applyTlsTo(CURL* easy) const
{
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
    // AES-128-GCM first, as browsers offer it: four rounds fewer per block than AES-256 on
    // both ends of every block sent, for a margin no attack comes near. A server that
    // prefers another suite still gets it.
    curl_easy_setopt(easy, CURLOPT_TLS13_CIPHERS,
                     "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256");
    if (m_roots) {
        m_roots->applyTo(easy);
        return;
    }
    if (!m_systemBundle.isEmpty())
        curl_easy_setopt(easy, CURLOPT_CAINFO, m_systemBundle.constData());
    if (m_trustedPem.isEmpty())
        return;
    curl_blob pem;
    pem.data = const_cast<char*>(m_trustedPem.constData());
    pem.len = static_cast<size_t>(m_trustedPem.size());
    pem.flags = CURL_BLOB_NOCOPY;
    curl_easy_setopt(easy, CURLOPT_CAINFO_BLOB, &pem);
}
