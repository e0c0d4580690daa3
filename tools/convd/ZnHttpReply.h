#pragma once

#include <QJsonObject>
#include <QString>

namespace httplib {
struct Request;
struct Response;
}

// The shapes of the service's replies, the same for every endpoint.
class ZnHttpReply
{
public:
    static void json(httplib::Response& response, const QJsonObject& body, int status = 200);
    // {"msg": message} with an error status.
    static void failure(httplib::Response& response, int status, const QString& message);
    // The same, after which the connection ends: for a request whose body is not wanted.
    static void finalFailure(const httplib::Request& request, httplib::Response& response, int status,
                             const QString& message);
    // A captured segment of the route's path pattern, 1 for the first.
    static QString pathSegment(const httplib::Request& request, int index);
    // The path's last segment, before routing has matched it: "U12" of "/api/v5/upload/U12".
    static QString pathTail(const httplib::Request& request);
    static QString header(const httplib::Request& request, const char* name);
};
