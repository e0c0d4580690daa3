/*
 * Parses a reply body once, on construction, and answers every lookup from the resulting object.
 * The check for repeated names runs before Qt's parser sees the body, so a refused body and an
 * unparsable one both end as an empty object. Numbers arrive as doubles and are checked for
 * fractions and range before they are converted.
 */
#include "protocol/ZnReplyReader.h"

#include "protocol/ZnJsonNames.h"

#include <QJsonDocument>

#include <cmath>
#include <limits>

ZnReplyReader::ZnReplyReader(const QByteArray& body)
    : m_object(ZnJsonNames::areUnique(body) ? QJsonDocument::fromJson(body).object() : QJsonObject())
{
}

ZnReplyReader::ZnReplyReader(const QJsonObject& object) : m_object(object) {}

QString ZnReplyReader::string(const QString& key) const
{
    return m_object.value(key).toString();
}

bool ZnReplyReader::has(const QString& key) const
{
    return m_object.contains(key);
}

qint32 ZnReplyReader::integer(const QString& key, qint32 fallback) const
{
    return exactInteger(key).value_or(fallback);
}

std::optional<qint32> ZnReplyReader::exactInteger(const QString& key) const
{
    const QJsonValue value = m_object.value(key);
    if (!value.isDouble())
        return std::nullopt;
    const double number = value.toDouble();
    // Must precede the cast, since converting a double outside the target range is undefined. 3.0
    // passes as 3, while 3.5 and 2147483648 give nothing.
    if (std::trunc(number) != number || number < std::numeric_limits<qint32>::min()
        || number > std::numeric_limits<qint32>::max())
        return std::nullopt;
    return static_cast<qint32>(number);
}

std::optional<qint64> ZnReplyReader::byteCount(const QString& key) const
{
    // 2^63 is the first double past the 64-bit range; every double below it converts.
    constexpr double firstBeyond = 9223372036854775808.0;
    const QJsonValue value = m_object.value(key);
    // Only a missing member is undefined: an explicit null goes on to the next check and gives
    // nothing, not 0.
    if (value.isUndefined())
        return 0;
    if (!value.isDouble())
        return std::nullopt;
    const double number = value.toDouble();
    if (std::trunc(number) != number || number < 0 || number >= firstBeyond)
        return std::nullopt;
    return static_cast<qint64>(number);
}

QJsonObject ZnReplyReader::object(const QString& key) const
{
    return m_object.value(key).toObject();
}

QJsonArray ZnReplyReader::array(const QString& key) const
{
    return m_object.value(key).toArray();
}
