#pragma once

#include <QByteArray>
#include <QUrl>

#include <curl/curl.h>

// The proxy a host application chose for Qt (QNetworkProxy::setApplicationProxy, a proxy
// factory, or the system's configuration), handed to libcurl for one URL. Where Qt names
// no proxy, libcurl's own rules apply: the https_proxy, http_proxy and no_proxy
// environment.
class ZnNetworkProxyLookup
{
public:
    explicit ZnNetworkProxyLookup(const QUrl& url);

    bool isChosen() const { return !m_proxy.isEmpty(); }
    void applyTo(CURL* easy) const;

private:
    QByteArray m_proxy;  // "http://host:port" or "socks5h://host:port"
    QByteArray m_user;
    QByteArray m_password;
};
