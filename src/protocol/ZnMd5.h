#pragma once

#include <QString>

typedef struct evp_md_ctx_st EVP_MD_CTX;

// An MD5 taken piece by piece, by OpenSSL's EVP interface.
class ZnMd5
{
public:
    ZnMd5();
    ~ZnMd5();
    ZnMd5(const ZnMd5&) = delete;
    ZnMd5& operator=(const ZnMd5&) = delete;

    void reset();
    void addData(const char* data, qint64 length);
    // Lower-case hex of what was added since the last reset; starts over afterwards.
    QString hex();

private:
    EVP_MD_CTX* m_context;
};
