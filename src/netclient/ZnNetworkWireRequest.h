#pragma once

#include "netclient/ZnNetworkRequest.h"

#include <QByteArray>
#include <QNetworkRequest>

class ZnNetworkSettings;

// What QtNetwork is asked to send for a request. Qt writes raw header lines as they stand,
// so whatever could split a line, or make the body length a lie, is refused here before a
// byte goes out.
//
// Rules on top of the caller's headers:
// - A header name must be an HTTP token and a value must hold no CR, LF or NUL.
// - PUT and POST always carry a body, empty without a provider. Its Content-Length is
//   always the body's length; a given Content-Length that disagrees refuses the request,
//   since it would desynchronise the connection.
// - A provided body without a given Content-Type goes out as application/octet-stream,
//   never as Qt's form default. Without a provider no Content-Type is added: it would
//   change what the service signs.
// - Accept-Encoding is identity unless given, so bodies arrive byte for byte.
// - Redirects are not followed, cookies are neither stored nor added, HTTP/2 stays off.
class ZnNetworkWireRequest
{
public:
    ZnNetworkWireRequest(const ZnNetworkRequest& request, const ZnNetworkSettings& settings);

    bool isSendable() const { return m_sendable; }
    const QNetworkRequest& request() const { return m_request; }
    const QByteArray& verb() const { return m_verb; }
    bool carriesBody() const { return m_carriesBody; }
    const QByteArray& body() const { return m_body; }

private:
    bool addHeaders(const QMap<QString, QVariant>& headers);
    bool checkContentLength(const QByteArray& value) const;
    void addBodyHeaders(bool bodyProvided);
    void addTransferAttributes();

    QNetworkRequest m_request;
    QByteArray m_verb;
    bool m_carriesBody = false;
    QByteArray m_body;
    bool m_sendable = false;
};
