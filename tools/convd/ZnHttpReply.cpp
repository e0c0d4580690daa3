#include "ZnHttpReply.h"

#include "ZnHttpResponse.h"

#include <QJsonDocument>

void ZnHttpReply::json(ZnHttpResponse& response, const QJsonObject& body, int status)
{
    response.status = status;
    response.setContent(QJsonDocument(body).toJson(QJsonDocument::Compact), "application/json");
}

void ZnHttpReply::failure(ZnHttpResponse& response, int status, const QString& message)
{
    json(response, {{QStringLiteral("msg"), message}}, status);
}

// The server would otherwise take the rest of a refused body for the next request.
void ZnHttpReply::finalFailure(ZnHttpResponse& response, int status, const QString& message)
{
    failure(response, status, message);
    response.closeConnection = true;
}
