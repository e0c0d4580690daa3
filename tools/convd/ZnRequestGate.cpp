#include "ZnRequestGate.h"

#include "ZnHttpReply.h"
#include "ZnHttpRequest.h"
#include "ZnHttpResponse.h"
#include "ZnSignatureCheck.h"
#include "ZnUploadStore.h"

ZnRequestGate::ZnRequestGate(const ZnSignatureCheck& signatureCheck, const ZnUploadStore& uploads)
    : m_signatureCheck(signatureCheck)
    , m_uploads(uploads)
{
}

void ZnRequestGate::addRoute(const std::string& method, const std::string& pattern, Body body)
{
    m_routes.push_back({method, std::regex(pattern), body});
}

bool ZnRequestGate::admit(ZnHttpRequest& request, ZnHttpResponse& response) const
{
    const Refusal refused = refusal(request);
    if (refused.status == 0)
        return true;
    ZnHttpReply::finalFailure(response, refused.status, refused.message);
    return false;
}

bool ZnRequestGate::route(ZnHttpRequest& request) const
{
    const std::string method = request.method.toStdString();
    const std::string path = request.path.toStdString();
    for (size_t index = 0; index < m_routes.size(); ++index) {
        std::smatch match;
        if (m_routes[index].method == method && std::regex_match(path, match, m_routes[index].pattern)) {
            request.route = static_cast<int>(index);
            request.pathSegments.clear();
            for (const auto& segment : match)
                request.pathSegments.append(QString::fromStdString(segment.str()));
            return true;
        }
    }
    return false;
}

ZnRequestGate::Refusal ZnRequestGate::refusal(ZnHttpRequest& request) const
{
    if (!request.connectionWithinBound)
        return {503, QStringLiteral("too many connections from %1").arg(request.remoteAddress)};
    if (!route(request))
        return {404, QStringLiteral("no such endpoint")};
    const QString signatureFailure = m_signatureCheck.failure(request);
    if (!signatureFailure.isEmpty())
        return {401, signatureFailure};
    return lengthRefusal(request, m_routes[static_cast<size_t>(request.route)]);
}

ZnRequestGate::Refusal ZnRequestGate::lengthRefusal(const ZnHttpRequest& request, const Route& route) const
{
    if (request.hasHeader("Transfer-Encoding"))
        return {411, QStringLiteral("a body must come with its Content-Length; chunked bodies are refused")};
    const QString announced = request.header("Content-Length");
    bool valid = false;
    const qint64 length = announced.isEmpty() ? 0 : announced.toLongLong(&valid);
    if (!announced.isEmpty() && (!valid || length < 0))
        return {400, QStringLiteral("Content-Length must be a byte count")};
    if (route.body == Body::Small) {
        if (length > static_cast<qint64>(maxSmallBody))
            return {413, QStringLiteral("the body may take at most %1 bytes").arg(maxSmallBody)};
        return {};
    }
    const std::optional<qint32> expected = m_uploads.expectedBlockSize(request.pathTail());
    if (!expected)
        return {404, QStringLiteral("no such upload")};
    if (length > *expected)
        return {413, QStringLiteral("the block has %1 bytes, the service asked for %2").arg(length).arg(*expected)};
    return {};
}
