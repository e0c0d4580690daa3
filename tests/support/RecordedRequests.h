#pragma once

#include "support/TestServer.h"

#include <QStringList>

#include <functional>
#include <string>

// Reading what a TestServer recorded.

namespace zntest {

// The recorded requests that match, in the order they arrived.
inline QList<RecordedRequest> requestsWhere(const TestServer& server,
                                            const std::function<bool(const RecordedRequest&)>& matches)
{
    QList<RecordedRequest> matching;
    for (const RecordedRequest& request : server.requests())
        if (matches(request))
            matching.append(request);
    return matching;
}

// The recorded requests of this method whose path starts with the prefix.
inline QList<RecordedRequest> requestsTo(const TestServer& server, const QByteArray& method,
                                         const QByteArray& pathPrefix)
{
    return requestsWhere(server, [&](const RecordedRequest& request) {
        return request.method == method && request.path.startsWith(pathPrefix);
    });
}

// A request as "METHOD path".
inline std::string requestLine(const RecordedRequest& request)
{
    return (request.method + ' ' + request.path).toStdString();
}

// Requests as "METHOD path" lines, in the order the server received them.
inline std::string requestLines(const QList<RecordedRequest>& requests)
{
    QStringList lines;
    for (const RecordedRequest& request : requests)
        lines.append(QString::fromStdString(requestLine(request)));
    return lines.join(QLatin1Char('\n')).toStdString();
}

} // namespace zntest
