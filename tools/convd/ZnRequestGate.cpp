#include "ZnRequestGate.h"

#include "ZnConnectionLimiter.h"
#include "ZnHttpReply.h"
#include "ZnSignatureCheck.h"
#include "ZnUploadStore.h"

#include <httplib.h>

ZnRequestGate::ZnRequestGate(const ZnSignatureCheck& signatureCheck, const ZnUploadStore& uploads,
                             ZnConnectionLimiter& limiter)
    : m_signatureCheck(signatureCheck)
    , m_uploads(uploads)
    , m_limiter(limiter)
{
}

void ZnRequestGate::addRoute(const std::string& method, const std::string& pattern, Body body)
{
    m_routes.push_back({method, std::regex(pattern), body});
}

bool ZnRequestGate::admit(const httplib::Request& request, httplib::Response& response) const
{
    const Refusal refused = refusal(request);
    if (refused.status == 0)
        return true;
    ZnHttpReply::finalFailure(request, response, refused.status, refused.message);
    return false;
}

const ZnRequestGate::Route* ZnRequestGate::findRoute(const httplib::Request& request) const
{
    for (const Route& route : m_routes) {
        if (route.method == request.method && std::regex_match(request.path, route.pattern))
            return &route;
    }
    return nullptr;
}

ZnRequestGate::Refusal ZnRequestGate::refusal(const httplib::Request& request) const
{
    if (!m_limiter.admit(QString::fromStdString(request.remote_addr)))
        return {503, QStringLiteral("too many connections from %1").arg(QString::fromStdString(request.remote_addr))};
    const Route* route = findRoute(request);
    if (!route)
        return {404, QStringLiteral("no such endpoint")};
    const QString signatureFailure = m_signatureCheck.failure(request);
    if (!signatureFailure.isEmpty())
        return {401, signatureFailure};
    return lengthRefusal(request, *route);
}

ZnRequestGate::Refusal ZnRequestGate::lengthRefusal(const httplib::Request& request, const Route& route) const
{
    if (request.has_header("Transfer-Encoding"))
        return {411, QStringLiteral("a body must come with its Content-Length; chunked bodies are refused")};
    const std::string announced = request.get_header_value("Content-Length");
    bool valid = false;
    const qint64 length = announced.empty() ? 0 : QString::fromStdString(announced).toLongLong(&valid);
    if (!announced.empty() && (!valid || length < 0))
        return {400, QStringLiteral("Content-Length must be a byte count")};
    if (route.body == Body::Small) {
        if (length > static_cast<qint64>(maxSmallBody))
            return {413, QStringLiteral("the body may take at most %1 bytes").arg(maxSmallBody)};
        return {};
    }
    const std::optional<qint32> expected = m_uploads.expectedBlockSize(ZnHttpReply::pathTail(request));
    if (!expected)
        return {404, QStringLiteral("no such upload")};
    if (length > *expected)
        return {413, QStringLiteral("the block has %1 bytes, the service asked for %2").arg(length).arg(*expected)};
    return {};
}
