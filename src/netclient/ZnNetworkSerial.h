#pragma once

#include <QMetaType>
#include <QtGlobal>

// Identifies one request sent by a ZnNetworkManager. A default-constructed serial names
// no request.
class ZnNetworkSerial
{
public:
    ZnNetworkSerial() = default;
    explicit ZnNetworkSerial(quint64 value) : m_value(value) {}

    quint64 value() const { return m_value; }
    bool isValid() const { return m_value != 0; }

    friend bool operator==(const ZnNetworkSerial& a, const ZnNetworkSerial& b)
    {
        return a.m_value == b.m_value;
    }
    friend bool operator!=(const ZnNetworkSerial& a, const ZnNetworkSerial& b)
    {
        return !(a == b);
    }

private:
    quint64 m_value = 0;
};

Q_DECLARE_METATYPE(ZnNetworkSerial)
