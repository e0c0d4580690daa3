/*
 * Judges a request by its connection, path, signature and announced length, in that order, and
 * answers with the first failure. Routes are added beforehand, and a request remembers its route
 * by index. Admission to a block route also claims the upload's buffer and makes it the request's
 * body; abandon() gives that claim back.
 */
#include "ZnRequestGate.h"

#include "ZnHttpReply.h"
#include "ZnHttpRequest.h"
#include "ZnHttpResponse.h"
#include "ZnSignatureCheck.h"
#include "ZnUploadStore.h"

ZnRequestGate::ZnRequestGate(const ZnSignatureCheck& signatureCheck, ZnUploadStore& uploads)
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
        // The pattern must match the whole path, and the route added first wins.
        if (m_routes[index].method == method && std::regex_match(path, match, m_routes[index].pattern)) {
            request.route = static_cast<int>(index);
            request.pathSegments.clear();
            // Segment 0 is the whole path; the pattern's groups follow from 1.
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
    // Comes last because it may claim a block: no later check can refuse the request and leave the
    // claim held.
    return lengthRefusal(request, m_routes[static_cast<size_t>(request.route)]);
}

ZnRequestGate::Refusal ZnRequestGate::lengthRefusal(ZnHttpRequest& request, const Route& route) const
{
    if (request.hasHeader("Transfer-Encoding"))
        return {411, QStringLiteral("a body must come with its Content-Length; chunked bodies are refused")};
    const QString announced = request.header("Content-Length");
    bool valid = false;
    // No header counts as length 0, while "12x" does not parse and "-5" is negative, so both are
    // answered with 400.
    const qint64 length = announced.isEmpty() ? 0 : announced.toLongLong(&valid);
    if (!announced.isEmpty() && (!valid || length < 0))
        return {400, QStringLiteral("Content-Length must be a byte count")};
    if (route.body == Body::Small) {
        if (length > static_cast<qint64>(maxSmallBody))
            return {413, QStringLiteral("the body may take at most %1 bytes").arg(maxSmallBody)};
        return {};
    }
    // An Upload-Part that is not a number becomes 0 here.
    const ZnUploadStore::Claim claim = m_uploads.claimBlock(request.pathTail(), request.header("Upload-Part").toInt());
    if (claim.status == 404)
        return {404, QStringLiteral("no such upload")};
    if (claim.status == 409)
        return {409, QStringLiteral("a block of this upload is arriving already; send one at a time")};
    // The claim is already held at this point, so this refusal has to release it. A block of
    // exactly the claimed size passes.
    if (length > claim.blockSize) {
        m_uploads.release(request.pathTail());
        return {413, QStringLiteral("the block has %1 bytes, the service asked for %2").arg(length).arg(claim.blockSize)};
    }
    request.body = claim.buffer;
    return {};
}

void ZnRequestGate::abandon(const ZnHttpRequest& request) const
{
    // A negative route must not index the table, and a route with a small body never claims a
    // block.
    if (request.route >= 0 && m_routes[static_cast<size_t>(request.route)].body == Body::Block)
        m_uploads.release(request.pathTail());
}
