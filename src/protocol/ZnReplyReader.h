#pragma once

#include <QByteArray>
#include <QJsonArray>
#include <QJsonObject>
#include <QString>

#include <optional>

// Reads a reply leniently: a body that is no JSON object, or one in which an object names
// a member twice, reads as an empty object, and a member that is missing or of another
// type reads as the default.
class ZnReplyReader
{
public:
    explicit ZnReplyReader(const QByteArray& body);
    explicit ZnReplyReader(const QJsonObject& object);

    QString string(const QString& key) const;
    bool has(const QString& key) const;
    // A JSON number with an integral value in the signed 32-bit range, else fallback.
    qint32 integer(const QString& key, qint32 fallback = 0) const;
    // The same number, or nothing when the member is missing or holds anything else.
    std::optional<qint32> exactInteger(const QString& key) const;
    // A size in bytes: 0 when the member is missing, nothing when it is there and no
    // integral JSON number from 0 to below 2^63.
    std::optional<qint64> byteCount(const QString& key) const;
    QJsonObject object(const QString& key) const;
    QJsonArray array(const QString& key) const;

private:
    QJsonObject m_object;
};
