#pragma once

#include <QString>

#include <regex>
#include <string>
#include <vector>

class ZnConnectionLimiter;
class ZnSignatureCheck;
class ZnUploadStore;

namespace httplib {
struct Request;
struct Response;
}

// What every request passes after its headers have arrived and before any of its body is
// read: a route that exists, the connection bound of its client address, a valid
// signature, and a body whose length is announced and no longer than the route takes (a
// data block: the block the service asked for). A refused request is answered at once and its
// connection ends, so no unwanted body is ever read.
class ZnRequestGate
{
public:
    enum class Body { Small, Block };

    static constexpr size_t maxSmallBody = 64 * 1024;

    ZnRequestGate(const ZnSignatureCheck& signatureCheck, const ZnUploadStore& uploads, ZnConnectionLimiter& limiter);

    void addRoute(const std::string& method, const std::string& pattern, Body body);
    // True when the request may go on; otherwise its refusal is in response.
    bool admit(const httplib::Request& request, httplib::Response& response) const;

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

    const Route* findRoute(const httplib::Request& request) const;
    Refusal refusal(const httplib::Request& request) const;
    Refusal lengthRefusal(const httplib::Request& request, const Route& route) const;

    const ZnSignatureCheck& m_signatureCheck;
    const ZnUploadStore& m_uploads;
    ZnConnectionLimiter& m_limiter;
    std::vector<Route> m_routes;
};
