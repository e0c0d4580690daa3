/*
 * Builds a request without a body; setters add one.
 */
#include "netclient/ZnNetworkRequest.h"

// Unless setRepeatable() is called, method alone decides isRepeatable().
ZnNetworkRequest::ZnNetworkRequest(const QString& name, const QUrl& url, Method method,
                                   const QMap<QString, QVariant>& headers)
    : m_name(name), m_url(url), m_method(method), m_headers(headers)
{
}
