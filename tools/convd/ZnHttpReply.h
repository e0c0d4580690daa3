#pragma once

#include <QJsonObject>
#include <QString>

struct ZnHttpResponse;

// The shapes of the service's replies, the same for every endpoint.
class ZnHttpReply
{
public:
    static void json(ZnHttpResponse& response, const QJsonObject& body, int status = 200);
    // {"msg": message} with the status.
    static void failure(ZnHttpResponse& response, int status, const QString& message);
    // A failure after which the connection ends: for a request whose body is not wanted.
    static void finalFailure(ZnHttpResponse& response, int status, const QString& message);
};
