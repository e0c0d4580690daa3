#include "netclient/ZnTrustedRoots.h"

#include <QFile>
#include <QHash>
#include <QMutexLocker>

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

namespace {

// libcurl's context is an SSL_CTX of the TLS library linked here only when libcurl was
// built on the same library, in the same version: "OpenSSL/3.0.19" beside "OpenSSL 3.0.19 …".
bool libcurlUsesOurTlsLibrary()
{
    const curl_version_info_data* const info = curl_version_info(CURLVERSION_NOW);
    if (!info || !info->ssl_version)
        return false;
    const QList<QByteArray> ours = QByteArray(OpenSSL_version(OPENSSL_VERSION)).split(' ');
    return ours.size() >= 2 && ours.at(0) == "OpenSSL" && QByteArray(info->ssl_version) == "OpenSSL/" + ours.at(1);
}

QByteArray readFile(const QByteArray& fileName)
{
    QFile file(QFile::decodeName(fileName));
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Appends every certificate of a PEM text; false, with none appended, where the text holds
// none or one of its parts does not parse.
bool appendCertificates(const QByteArray& pem, std::vector<X509*>* certificates)
{
    BIO* const text = BIO_new_mem_buf(pem.constData(), pem.size());
    STACK_OF(X509_INFO)* const items = text ? PEM_X509_INFO_read_bio(text, nullptr, nullptr, nullptr) : nullptr;
    const size_t before = certificates->size();
    for (int i = 0; items && i < sk_X509_INFO_num(items); ++i) {
        X509_INFO* const item = sk_X509_INFO_value(items, i);
        if (item->x509 && X509_up_ref(item->x509) == 1)
            certificates->push_back(item->x509);
    }
    sk_X509_INFO_pop_free(items, X509_INFO_free);
    BIO_free(text);
    // A parse error stays on the thread's error queue, where libcurl would take it for one
    // of its connection's.
    ERR_clear_error();
    return certificates->size() > before;
}

} // namespace

std::shared_ptr<ZnTrustedRoots> ZnTrustedRoots::shared(const QByteArray& bundleFile,
                                                       const QByteArray& hashedDirectory,
                                                       const QByteArray& extraFile)
{
    static QMutex lock;
    static QHash<QByteArray, std::shared_ptr<ZnTrustedRoots>> known;

    static const bool sameTlsLibrary = libcurlUsesOurTlsLibrary();
    if (bundleFile.isEmpty() || !sameTlsLibrary)
        return nullptr;
    QMutexLocker locker(&lock);
    const QByteArray key = bundleFile + '\0' + hashedDirectory + '\0' + extraFile;
    std::shared_ptr<ZnTrustedRoots>& roots = known[key];
    if (!roots)
        roots = std::make_shared<ZnTrustedRoots>(bundleFile, hashedDirectory, extraFile);
    return roots;
}

ZnTrustedRoots::ZnTrustedRoots(const QByteArray& bundleFile, const QByteArray& hashedDirectory,
                               const QByteArray& extraFile)
    : m_bundleFile(bundleFile)
    , m_hashedDirectory(hashedDirectory)
    , m_extraFile(extraFile)
{
}

ZnTrustedRoots::~ZnTrustedRoots()
{
    for (X509* const certificate : m_extras)
        X509_free(certificate);
}

void ZnTrustedRoots::applyTo(CURL* easy)
{
    curl_easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, &ZnTrustedRoots::onTlsContext);
    curl_easy_setopt(easy, CURLOPT_SSL_CTX_DATA, this);
    curl_easy_setopt(easy, CURLOPT_CAINFO, m_bundleFile.constData());
    curl_easy_setopt(easy, CURLOPT_CAPATH, nullptr);
}

// Network thread, as a connection's TLS context is made. libcurl then fills its roots from
// the bundle, or puts in their place the ones it kept, filled here at the first connection.
CURLcode ZnTrustedRoots::onTlsContext(CURL*, void* tlsContext, void* roots)
{
    X509_STORE* const store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(tlsContext));
    if (!store)
        return CURLE_OUT_OF_MEMORY;
    return static_cast<ZnTrustedRoots*>(roots)->addTo(store) ? CURLE_OK : CURLE_SSL_CACERT_BADFILE;
}

// Adding a root or the directory a second time leaves the store as it was.
bool ZnTrustedRoots::addTo(X509_STORE* store)
{
    QMutexLocker locker(&m_lock);
    readExtrasOnce();
    if (!m_readable)
        return false;
    for (X509* const certificate : m_extras)
        X509_STORE_add_cert(store, certificate);
    if (!m_hashedDirectory.isEmpty()) {
        X509_LOOKUP* const directory = X509_STORE_add_lookup(store, X509_LOOKUP_hash_dir());
        if (directory)
            X509_LOOKUP_add_dir(directory, m_hashedDirectory.constData(), X509_FILETYPE_PEM);
    }
    // A root already in the store is refused with an error on the queue (before OpenSSL 3).
    ERR_clear_error();
    return true;
}

// As libcurl reads extra roots itself: a file that holds certificates must give them all;
// one without any, or none at all, adds nothing.
void ZnTrustedRoots::readExtrasOnce()
{
    if (m_read)
        return;
    m_read = true;
    const QByteArray extras = m_extraFile.isEmpty() ? QByteArray() : readFile(m_extraFile);
    m_readable = !extras.contains("-----BEGIN CERTIFICATE-----") || appendCertificates(extras, &m_extras);
}
