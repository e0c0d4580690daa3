#include "netclient/ZnNetworkSettings.h"

#include <QFile>
#include <QNetworkRequest>
#include <QtGlobal>

#if QT_CONFIG(ssl)
#include <QSslCertificate>
#include <QSslSocket>
#endif

namespace {

int transferTimeoutFromEnvironment()
{
    bool ok = false;
    const int milliseconds = qEnvironmentVariableIntValue("ZNTRANSFER_TIMEOUT_MS", &ok);
    return ok && milliseconds > 0 ? milliseconds : ZnNetworkSettings::defaultTransferTimeout;
}

#if QT_CONFIG(ssl)
QSslConfiguration tlsFromEnvironment()
{
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    tls.setPeerVerifyMode(QSslSocket::VerifyPeer);
    const QString caFile = qEnvironmentVariable("ZNTRANSFER_CA_FILE");
    if (caFile.isEmpty())
        return tls;
    QFile file(caFile);
    if (!file.open(QIODevice::ReadOnly))
        return tls;
    const QList<QSslCertificate> extraCas = QSslCertificate::fromData(file.readAll(), QSsl::Pem);
    // Setting the CA list ends Qt's on-demand loading of the system roots, so they are
    // named explicitly to stay trusted.
    if (!extraCas.isEmpty())
        tls.setCaCertificates(QSslConfiguration::systemCaCertificates() + extraCas);
    return tls;
}
#endif

} // namespace

ZnNetworkSettings ZnNetworkSettings::fromEnvironment()
{
    ZnNetworkSettings settings;
    settings.m_transferTimeout = transferTimeoutFromEnvironment();
#if QT_CONFIG(ssl)
    settings.m_tls = tlsFromEnvironment();
#endif
    return settings;
}

void ZnNetworkSettings::applyTlsTo(QNetworkRequest& request) const
{
#if QT_CONFIG(ssl)
    request.setSslConfiguration(m_tls);
#else
    Q_UNUSED(request)
#endif
}
