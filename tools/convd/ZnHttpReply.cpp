#include "ZnHttpReply.h"

#include <QJsonDocument>

#include <httplib.h>

#include <memory>

void ZnHttpReply::json(httplib::Response& response, const QJsonObject& body, int status)
{
    response.status = status;
    response.set_content(QJsonDocument(body).toJson(QJsonDocument::Compact).toStdString(), "application/json");
}

void ZnHttpReply::failure(httplib::Response& response, int status, const QString& message)
{
    json(response, {{QStringLiteral("msg"), message}}, status);
}

// The library keeps reading a connection whatever its reply says, and would take the rest of
// a refused body for the next request. A body source that reports failure once it has
// given the whole body makes it end the connection right after the reply.
void ZnHttpReply::finalFailure(const httplib::Request& request, httplib::Response& response, int status,
                               const QString& message)
{
    const QJsonObject body{{QStringLiteral("msg"), message}};
    const auto bytes = std::make_shared<std::string>(QJsonDocument(body).toJson(QJsonDocument::Compact).toStdString());
    // A refusal goes out whole, whatever range was asked for.
    const_cast<httplib::Request&>(request).ranges.clear();
    response.status = status;
    response.set_header("Connection", "close");
    response.set_content_provider(bytes->size(), "application/json",
                                  [bytes](size_t offset, size_t length, httplib::DataSink& sink) {
                                      sink.write(bytes->data() + offset, length);
                                      return false;
                                  });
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

QString ZnHttpReply::pathTail(const httplib::Request& request)
{
    const QString path = QString::fromStdString(request.path);
    return path.mid(path.lastIndexOf(QLatin1Char('/')) + 1);
}
