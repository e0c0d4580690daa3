#pragma once

#include <QByteArray>

// The body of a request. The bytes are implicitly shared, so handing a provider to a
// request copies no data.
class ZnNetworkDataProvider
{
public:
    explicit ZnNetworkDataProvider(const QByteArray& data) : m_data(data) {}

    const QByteArray& data() const { return m_data; }

private:
    QByteArray m_data;
};
