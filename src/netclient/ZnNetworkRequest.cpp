#include "netclient/ZnNetworkRequest.h"

ZnNetworkRequest::ZnNetworkRequest(const QString& tagA, const QString& tagB, const QString& name,
                                   const QUrl& url, Method method, const QString& extraA,
                                   const QString& extraB, const QMap<QString, QVariant>& headers,
                                   const QMap<QString, QVariant>& options, int priority)
    : m_tagA(tagA)
    , m_tagB(tagB)
    , m_name(name)
    , m_url(url)
    , m_method(method)
    , m_extraA(extraA)
    , m_extraB(extraB)
    , m_headers(headers)
    , m_options(options)
    , m_priority(priority)
{
}

void ZnNetworkRequest::setProvider(const ZnNetworkDataProvider& provider)
{
    m_body = provider.data();
}
