/*
 * Writes three 32-bit words from the system's random source, 96 bits, as hexadecimal after the
 * prefix.
 */
#include "ZnRandomId.h"

#include <QByteArray>
#include <QRandomGenerator>

QString ZnRandomId::make(const QString& prefix)
{
    quint32 words[3];
    QRandomGenerator::system()->fillRange(words);
    const QByteArray bytes(reinterpret_cast<const char*>(words), sizeof(words));
    return prefix + QString::fromLatin1(bytes.toHex());
}
