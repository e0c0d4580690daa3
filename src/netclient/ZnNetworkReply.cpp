/*
 * Builds a reply from its parts and looks up headers by name.
 */
#include "netclient/ZnNetworkReply.h"

ZnNetworkReply::ZnNetworkReply(ZnNetworkSerial serial, int error, int httpStatus,
                               const QByteArray& data, const QList<RawHeader>& headers)
    : m_serial(serial)
    , m_error(error)
    , m_httpStatus(httpStatus)
    , m_data(data)
    , m_headers(headers)
{
}

QByteArray ZnNetworkReply::getHeader(const QByteArray& name) const
{
    // Names match in any case, and the first of several equal headers wins; none gives an empty
    // array.
    for (const RawHeader& header : m_headers) {
        if (header.first.compare(name, Qt::CaseInsensitive) == 0)
            return header.second;
    }
    return QByteArray();
}
