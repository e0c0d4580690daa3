#pragma once

#include <QByteArray>
#include <QJsonArray>
#include <QJsonObject>
#include <QString>

// Reads a reply leniently: a body that is no JSON object reads as an empty object, and a
// member that is missing or of another type reads as the default.
class ZnReplyReader
{
public:
    explicit ZnReplyReader(const QByteArray& body);
    explicit ZnReplyReader(const QJsonObject& object);

    QString string(const QString& key) const;
    // A JSON number with an integral value in the signed 32-bit range, else fallback.
    qint32 integer(const QString& key, qint32 fallback = 0) const;
    QJsonObject object(const QString& key) const;
    QJsonArray array(const QString& key) const;

private:
    QJsonObject m_object;
};
