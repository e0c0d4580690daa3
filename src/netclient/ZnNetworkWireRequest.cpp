#include "netclient/ZnNetworkWireRequest.h"

#include "netclient/ZnNetworkSettings.h"

#include <algorithm>

namespace {

const QByteArray contentLengthName = QByteArrayLiteral("Content-Length");
const QByteArray contentTypeName = QByteArrayLiteral("Content-Type");
const QByteArray acceptEncodingName = QByteArrayLiteral("Accept-Encoding");

QByteArray verbOf(ZnNetworkRequest::Method method)
{
    switch (method) {
    case ZnNetworkRequest::Get:
        return QByteArrayLiteral("GET");
    case ZnNetworkRequest::Put:
        return QByteArrayLiteral("PUT");
    case ZnNetworkRequest::Post:
        return QByteArrayLiteral("POST");
    case ZnNetworkRequest::Delete:
        return QByteArrayLiteral("DELETE");
    }
    return QByteArray();
}

bool isTokenCharacter(char c)
{
    static const QByteArray separators = QByteArrayLiteral("()<>@,;:\\\"/[]?={} \t");
    const auto byte = static_cast<unsigned char>(c);
    return byte > 0x20 && byte < 0x7f && !separators.contains(c);
}

bool isToken(const QByteArray& text)
{
    return !text.isEmpty() && std::all_of(text.cbegin(), text.cend(), isTokenCharacter);
}

bool isSafeValue(const QByteArray& value)
{
    return !value.contains('\r') && !value.contains('\n') && !value.contains('\0');
}

// Byte arrays go out unchanged; strings and numbers as their UTF-8 text. A null value
// becomes an empty one, because Qt would drop a null header silently.
QByteArray wireValue(const QVariant& value)
{
    QByteArray text = value.userType() == QMetaType::QByteArray ? value.toByteArray()
                                                                 : value.toString().toUtf8();
    return text.isNull() ? QByteArray("") : text;
}

bool isNamed(const QByteArray& name, const QByteArray& expected)
{
    return name.compare(expected, Qt::CaseInsensitive) == 0;
}

} // namespace

ZnNetworkWireRequest::ZnNetworkWireRequest(const ZnNetworkRequest& request,
                                           const ZnNetworkSettings& settings)
    : m_request(request.url())
    , m_verb(verbOf(request.method()))
    , m_carriesBody(request.hasBody() || request.method() == ZnNetworkRequest::Put
                    || request.method() == ZnNetworkRequest::Post)
    , m_body(request.body())
{
    if (m_verb.isEmpty() || !addHeaders(request.headers()))
        return;
    addBodyHeaders(request.hasBody());
    addTransferAttributes();
    settings.applyTlsTo(m_request);
    m_sendable = true;
}

bool ZnNetworkWireRequest::addHeaders(const QMap<QString, QVariant>& headers)
{
    for (auto it = headers.cbegin(); it != headers.cend(); ++it) {
        const QByteArray name = it.key().toUtf8();
        const QByteArray value = wireValue(it.value());
        if (!isToken(name) || !isSafeValue(value))
            return false;
        if (isNamed(name, contentLengthName)) {
            if (!checkContentLength(value))
                return false;
            continue;
        }
        m_request.setRawHeader(name, value);
    }
    return true;
}

bool ZnNetworkWireRequest::checkContentLength(const QByteArray& value) const
{
    bool ok = false;
    const qint64 length = value.trimmed().toLongLong(&ok);
    return ok && length == m_body.size();
}

void ZnNetworkWireRequest::addBodyHeaders(bool bodyProvided)
{
    if (!m_request.hasRawHeader(acceptEncodingName))
        m_request.setRawHeader(acceptEncodingName, QByteArrayLiteral("identity"));
    if (!m_carriesBody)
        return;
    m_request.setHeader(QNetworkRequest::ContentLengthHeader, m_body.size());
    if (bodyProvided && !m_request.hasRawHeader(contentTypeName))
        m_request.setRawHeader(contentTypeName, QByteArrayLiteral("application/octet-stream"));
}

void ZnNetworkWireRequest::addTransferAttributes()
{
    m_request.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                           QNetworkRequest::ManualRedirectPolicy);
    m_request.setAttribute(QNetworkRequest::Http2AllowedAttribute, false);
    m_request.setAttribute(QNetworkRequest::CookieLoadControlAttribute, QNetworkRequest::Manual);
    m_request.setAttribute(QNetworkRequest::CookieSaveControlAttribute, QNetworkRequest::Manual);
    m_request.setAttribute(QNetworkRequest::AuthenticationReuseAttribute,
                           QNetworkRequest::Manual);
    m_request.setAttribute(QNetworkRequest::CacheSaveControlAttribute, false);
    m_request.setAttribute(QNetworkRequest::CacheLoadControlAttribute,
                           QNetworkRequest::AlwaysNetwork);
}
