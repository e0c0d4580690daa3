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
    // A captured segment of the route's path pattern, 1 for the first.
    static QString pathSegment(const httplib::Request& request, int index);
    static QString header(const httplib::Request& request, const char* name);
};
