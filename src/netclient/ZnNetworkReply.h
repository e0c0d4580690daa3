#pragma once

#include "netclient/ZnNetworkSerial.h"

#include <QByteArray>
#include <QList>
#include <QMetaType>
#include <QPair>
#include <QString>

// The outcome of one request. An HTTP status, whatever it is, is no error: getError()
// is non-zero only when the transfer itself failed (QNetworkReply::NetworkError values),
// and getErrorString() then says in the transport's words what it saw.
class ZnNetworkReply
{
public:
    using RawHeader = QPair<QByteArray, QByteArray>;

    ZnNetworkReply() = default;
    ZnNetworkReply(ZnNetworkSerial serial, int error, int httpStatus, const QByteArray& data,
                   const QList<RawHeader>& headers = {});

    ZnNetworkSerial getSerial() const { return m_serial; }
    int getError() const { return m_error; }
    int getHTTPStatusCode() const { return m_httpStatus; }
    QByteArray getData() const { return m_data; }
    // Bytes of the body that went into the request's sink rather than into getData().
    qint64 getSunkBytes() const { return m_sunkBytes; }
    void setSunkBytes(qint64 bytes) { m_sunkBytes = bytes; }
    // The transfer failed because the sink took no more bytes (a full disk, say).
    bool sinkFailed() const { return m_sinkFailed; }
    void setSinkFailed(bool failed) { m_sinkFailed = failed; }
    QString getErrorString() const { return m_errorString; }
    void setErrorString(const QString& text) { m_errorString = text; }
    // Response header by case-insensitive name; empty when absent.
    QByteArray getHeader(const QByteArray& name) const;

private:
    ZnNetworkSerial m_serial;
    int m_error = 0;
    int m_httpStatus = 0;
    QByteArray m_data;
    qint64 m_sunkBytes = 0;
    bool m_sinkFailed = false;
    QList<RawHeader> m_headers;
    QString m_errorString;
};

Q_DECLARE_METATYPE(ZnNetworkReply)
