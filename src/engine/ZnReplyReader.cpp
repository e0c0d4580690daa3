/*
 * Parses the body once, at construction, into an object that the lookups share; a failed parse
 * shows only as defaults.
 */
#include "engine/ZnReplyReader.h"

#include <QJsonDocument>

#include <cmath>
#include <limits>

ZnReplyReader::ZnReplyReader(const QByteArray& body)
    : m_object(QJsonDocument::fromJson(body).object())
{
}

ZnReplyReader::ZnReplyReader(const QJsonObject& object) : m_object(object) {}

QString ZnReplyReader::string(const QString& key) const
{
    return m_object.value(key).toString();
}

qint32 ZnReplyReader::integer(const QString& key, qint32 fallback) const
{
    const QJsonValue value = m_object.value(key);
    if (!value.isDouble())
        return fallback;
    const double number = value.toDouble();
    // Checked before the cast, because converting an out-of-range double is undefined: 2.5 fails
    // the first test, 2147483648 the last.
    if (std::trunc(number) != number || number < std::numeric_limits<qint32>::min()
        || number > std::numeric_limits<qint32>::max())
        return fallback;
    return static_cast<qint32>(number);
}

QJsonObject ZnReplyReader::object(const QString& key) const
{
    return m_object.value(key).toObject();
}

QJsonArray ZnReplyReader::array(const QString& key) const
{
    // Empty also when the member is missing or no array; callers cannot tell these apart.
    return m_object.value(key).toArray();
}
