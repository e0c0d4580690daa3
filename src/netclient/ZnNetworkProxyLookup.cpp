/*
 * Asks Qt which proxy applies to one URL, keeps the answer as bytes and later sets it on a libcurl
 * handle.
 */
#include "netclient/ZnNetworkProxyLookup.h"

#include <QList>
#include <QNetworkProxy>
#include <QNetworkProxyFactory>
#include <QNetworkProxyQuery>

namespace {

// Proxies that can carry HTTP and tunnel HTTPS; caching-only kinds cannot.
QByteArray schemeOf(QNetworkProxy::ProxyType type)
{
    switch (type) {
    case QNetworkProxy::HttpProxy:
        return QByteArrayLiteral("http");
    case QNetworkProxy::Socks5Proxy:
        return QByteArrayLiteral("socks5h");
    default:
        // An empty scheme tells the constructor that this kind cannot be used.
        return QByteArray();
    }
}

QByteArray hostForUrl(const QString& host)
{
    const QByteArray ace = QUrl::toAce(host);
    // An IPv6 literal needs brackets, or its colons would run into the one before the port.
    return ace.contains(':') ? '[' + ace + ']' : ace;
}

} // namespace

ZnNetworkProxyLookup::ZnNetworkProxyLookup(const QUrl& url)
{
    const QList<QNetworkProxy> proxies =
        QNetworkProxyFactory::proxyForQuery(QNetworkProxyQuery(url));
    // Each early return leaves m_proxy empty, so applyTo() changes nothing on the handle.
    if (proxies.isEmpty())
        return;
    // Qt lists proxies in order of preference; later entries are not tried.
    const QNetworkProxy& proxy = proxies.first();
    const QByteArray scheme = schemeOf(proxy.type());
    if (scheme.isEmpty() || proxy.hostName().isEmpty())
        return;
    m_proxy = scheme + "://" + hostForUrl(proxy.hostName()) + ':'
              + QByteArray::number(proxy.port());
    m_user = proxy.user().toUtf8();
    m_password = proxy.password().toUtf8();
}

void ZnNetworkProxyLookup::applyTo(CURL* easy) const
{
    if (!isChosen())
        return;
    // libcurl copies string options, so this object need not outlive the transfer.
    curl_easy_setopt(easy, CURLOPT_PROXY, m_proxy.constData());
    // Qt's choice already took the host's exceptions into account.
    curl_easy_setopt(easy, CURLOPT_NOPROXY, "");
    if (m_user.isEmpty())
        return;
    curl_easy_setopt(easy, CURLOPT_PROXYUSERNAME, m_user.constData());
    curl_easy_setopt(easy, CURLOPT_PROXYPASSWORD, m_password.constData());
}
