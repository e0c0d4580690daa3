#pragma once

#include "ZnFault.h"

#include <QByteArray>
#include <QHash>
#include <QString>
#include <QStringList>

#include <optional>

// A request as the endpoints see it, whatever server carries it: its head as it arrived,
// the body once it is whole, and what the service learnt of it on the way in.
struct ZnHttpRequest
{
    QByteArray method;                     // "GET"
    QString path;                          // decoded, without the query
    QHash<QByteArray, QByteArray> headers; // by lower-case name
    QHash<QString, QString> parameters;    // of the query, decoded
    QByteArray body;
    QString remoteAddress;
    bool connectionWithinBound = true;     // false: its address holds too many connections

    int route = -1;            // the gate's index of the route that matched
    QStringList pathSegments;  // what the route's pattern captured, the whole path first
    bool mayHold = true;       // false once the request has been held, or may not be
    bool faultChosen = false;
    std::optional<ZnFault> fault;  // what this request is to meet, for testing clients

    QString header(const char* name) const;
    bool hasHeader(const char* name) const;
    QString parameter(const char* name) const;
    // A captured segment of the route's path pattern, 1 for the first.
    QString pathSegment(int index) const;
    // The path's last segment, before routing has matched it: "U12" of "/api/v5/upload/U12".
    QString pathTail() const;
};
