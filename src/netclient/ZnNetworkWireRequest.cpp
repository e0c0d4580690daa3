/*
 * Turns a request into the verb, encoded URL and header lines that libcurl takes, or leaves it
 * marked as not sendable. The constructor first copies what the request holds, then checks and
 * adds the caller's headers, and last adds the transfer headers. That order matters, because the
 * last step relies on the flags set while the caller's headers were walked. Any refusal on the way
 * leaves the sendable flag false.
 */
#include "netclient/ZnNetworkWireRequest.h"

#include "netclient/ZnBodySource.h"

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
    // Reached only by a value outside the enum; the constructor refuses the empty verb.
    return QByteArray();
}

bool isTokenCharacter(char c)
{
    static const QByteArray separators = QByteArrayLiteral("()<>@,;:\\\"/[]?={} \t");
    // Plain char may be signed, so the cast keeps bytes from 0x80 up out of the negative range:
    // 0xC3 compares as 195 and is refused, which rules out non-ASCII names.
    const auto byte = static_cast<unsigned char>(c);
    return byte > 0x20 && byte < 0x7f && !separators.contains(c);
}

bool isToken(const QByteArray& text)
{
    // all_of is true for an empty range, so an empty name has to be refused separately.
    return !text.isEmpty() && std::all_of(text.cbegin(), text.cend(), isTokenCharacter);
}

bool isSafeValue(const QByteArray& value)
{
    return !value.contains('\r') && !value.contains('\n') && !value.contains('\0');
}

// Byte arrays go out unchanged; strings and numbers as their UTF-8 text.
QByteArray wireValue(const QVariant& value)
{
    return value.userType() == QMetaType::QByteArray ? value.toByteArray()
                                                      : value.toString().toUtf8();
}

bool isNamed(const QByteArray& name, const QByteArray& expected)
{
    return name.compare(expected, Qt::CaseInsensitive) == 0;
}

} // namespace

ZnNetworkWireRequest::ZnNetworkWireRequest(const ZnNetworkRequest& request)
    : m_url(request.url().toEncoded())
    , m_verb(verbOf(request.method()))
    , m_carriesBody(request.hasBody() || request.method() == ZnNetworkRequest::Put
                    || request.method() == ZnNetworkRequest::Post)
    , m_body(request.bodySource() ? QByteArray() : request.body())
    , m_repeatable(request.isRepeatable())
    , m_bodySink(request.bodySink())
    , m_bodySource(request.bodySource())
{
    if (m_verb.isEmpty() || !request.url().isValid() || !addHeaders(request.headers()))
        return;
    addTransferHeaders(request.hasBody());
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
            // A matching length is checked but not passed on, since libcurl writes that header
            // itself and a second one would go out beside it.
            continue;
        }
        m_hasContentType = m_hasContentType || isNamed(name, contentTypeName);
        m_hasAcceptEncoding = m_hasAcceptEncoding || isNamed(name, acceptEncodingName);
        addHeader(name, value);
    }
    return true;
}

bool ZnNetworkWireRequest::checkContentLength(const QByteArray& value) const
{
    bool ok = false;
    // Surrounding blanks are tolerated, so " 12 " passes for a 12-byte body, while an empty value
    // or "12, 12" does not parse and refuses the request.
    const qint64 length = value.trimmed().toLongLong(&ok);
    return ok && length == bodyLength();
}

qint64 ZnNetworkWireRequest::bodyLength() const
{
    // With a source, m_body is left empty by the constructor, so its size would say 0.
    return m_bodySource ? m_bodySource->length() : m_body.size();
}

// libcurl drops a header written "Name:" and sends "Name;" as an empty one.
void ZnNetworkWireRequest::addHeader(const QByteArray& name, const QByteArray& value)
{
    m_headerLines.append(value.isEmpty() ? name + ';' : name + ": " + value);
}

void ZnNetworkWireRequest::addTransferHeaders(bool bodyProvided)
{
    if (!m_hasAcceptEncoding)
        addHeader(acceptEncodingName, QByteArrayLiteral("identity"));
    // "Name:" takes out what libcurl would add on its own.
    m_headerLines.append(QByteArrayLiteral("Expect:"));
    // For a POST without a provided body, the bare "Content-Type:" stops libcurl from adding its
    // form type.
    if (m_carriesBody && !m_hasContentType) {
        m_headerLines.append(bodyProvided ? contentTypeName + ": application/octet-stream"
                                          : contentTypeName + ':');
    }
}
