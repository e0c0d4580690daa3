/*
 * Wraps one OpenSSL digest context, owned from construction to destruction, which takes bytes
 * piece by piece and is made ready for the next digest whenever a result is read.
 */
#include "protocol/ZnMd5.h"

#include <QByteArray>

#include <openssl/evp.h>

ZnMd5::ZnMd5() : m_context(EVP_MD_CTX_new())
{
    reset();
}

ZnMd5::~ZnMd5()
{
    EVP_MD_CTX_free(m_context);
}

void ZnMd5::reset()
{
    EVP_DigestInit_ex(m_context, EVP_md5(), nullptr);
}

void ZnMd5::addData(const char* data, qint64 length)
{
    EVP_DigestUpdate(m_context, data, static_cast<size_t>(length));
}

QString ZnMd5::hex()
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(m_context, digest, &length);
    // A finalized context must be initialised again before it takes more data.
    reset();
    return QString::fromLatin1(
        QByteArray::fromRawData(reinterpret_cast<const char*>(digest), int(length)).toHex());
}
