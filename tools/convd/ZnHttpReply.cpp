#include "ZnHttpReply.h"

#include <QJsonDocument>

#include <httplib.h>

void ZnHttpReply::json(httplib::Response& response, const QJsonObject& body, int status)
{
    response.status = status;
    response.set_content(QJsonDocument(body).toJson(QJsonDocument::Compact).toStdString(), "application/json");
}

void ZnHttpReply::failure(httplib::Response& response, int status, const QString& message)
{
    json(response, {{QStringLiteral("msg"), message}}, status);
}

QString ZnHttpReply::pathSegment(const httplib::Request& request, int index)
{
    return index < static_cast<int>(request.matches.size()) ? QString::fromStdString(request.matches[index])
                                                            : QString();
}

QString ZnHttpReply::header(const httplib::Request& request, const char* name)
{
    return QString::fromStdString(request.get_header_value(name));
}
