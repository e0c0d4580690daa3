#pragma once

#include "netclient/ZnNetworkRequest.h"

#include <QByteArray>
#include <QList>

// What goes on the wire for a request: the method, the URL and the header lines as libcurl
// is to send them, and the body. libcurl writes header lines as they stand, so whatever
// could split a line, or make the body length a lie, is refused here before a byte goes
// out.
//
// Rules on top of the caller's headers:
// - A header name must be an HTTP token and a value must hold no CR, LF or NUL.
// - PUT and POST always carry a body, empty without a provider. Its Content-Length is
//   always the body's length, written by libcurl; a given Content-Length that disagrees
//   refuses the request, since it would desynchronise the connection.
// - The Content-Type given is sent as it is: the service signs it. A provided body
//   without one goes out as application/octet-stream, never as a form; a body-less PUT or
//   POST gets none, since one would change what the service signs.
// - Accept-Encoding is identity unless given, so bodies arrive byte for byte.
// - No "Expect: 100-continue": it would cost a round trip per block.
class ZnNetworkWireRequest
{
public:
    explicit ZnNetworkWireRequest(const ZnNetworkRequest& request);

    bool isSendable() const { return m_sendable; }
    const QByteArray& url() const { return m_url; }
    const QByteArray& verb() const { return m_verb; }
    // Each one "Name: value", or "Name;" for an empty value, in libcurl's notation.
    const QList<QByteArray>& headerLines() const { return m_headerLines; }
    bool carriesBody() const { return m_carriesBody; }
    // The bytes to send, unless a source gives them.
    const QByteArray& body() const { return m_body; }
    const std::shared_ptr<const ZnBodySource>& bodySource() const { return m_bodySource; }
    qint64 bodyLength() const;
    bool isRepeatable() const { return m_repeatable; }
    const std::shared_ptr<const ZnBodySink>& bodySink() const { return m_bodySink; }

private:
    bool addHeaders(const QMap<QString, QVariant>& headers);
    bool checkContentLength(const QByteArray& value) const;
    void addHeader(const QByteArray& name, const QByteArray& value);
    void addTransferHeaders(bool bodyProvided);

    QByteArray m_url;
    QByteArray m_verb;
    QList<QByteArray> m_headerLines;
    bool m_hasContentType = false;
    bool m_hasAcceptEncoding = false;
    bool m_carriesBody = false;
    QByteArray m_body;
    bool m_repeatable = false;
    std::shared_ptr<const ZnBodySink> m_bodySink;
    std::shared_ptr<const ZnBodySource> m_bodySource;
    bool m_sendable = false;
};
