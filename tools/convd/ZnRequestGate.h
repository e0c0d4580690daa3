#pragma once

#include <QString>

#include <regex>
#include <string>
#include <vector>

class ZnSignatureCheck;
class ZnUploadStore;
struct ZnHttpRequest;
struct ZnHttpResponse;

// What every request passes after its headers have arrived and before any of its body is
// read: the connection bound of its client address, a route that exists, a valid
// signature, and a body whose length is announced and no longer than the route takes (a
// data block: the block the service asked for, one at a time for each upload). A refused
// request is answered at once and its connection ends, so no unwanted body is ever read.
class ZnRequestGate
{
public:
    enum class Body { Small, Block };

    static constexpr size_t maxSmallBody = 64 * 1024;

    ZnRequestGate(const ZnSignatureCheck& signatureCheck, ZnUploadStore& uploads);

    // Routes are numbered from 0 in the order they are added.
    void addRoute(const std::string& method, const std::string& pattern, Body body);
    // True when the request may go on, its route and the path's segments noted in it;
    // otherwise its refusal is in response.
    bool admit(ZnHttpRequest& request, ZnHttpResponse& response) const;
    // An admitted request whose handler never ran: what its admission claimed is let go.
    void abandon(const ZnHttpRequest& request) const;

private:
    struct Route
    {
        std::string method;
        std::regex pattern;
        Body body;
    };
    struct Refusal
    {
        int status = 0;
        QString message;
    };

    Refusal refusal(ZnHttpRequest& request) const;
    bool route(ZnHttpRequest& request) const;
    Refusal lengthRefusal(ZnHttpRequest& request, const Route& route) const;

    const ZnSignatureCheck& m_signatureCheck;
    ZnUploadStore& m_uploads;
    std::vector<Route> m_routes;
};
