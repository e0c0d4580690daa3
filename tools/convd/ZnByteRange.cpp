/*
 * Turns the Range header of a download into first and last offsets, both inclusive, and builds the
 * Content-Range text. parse handles the whole file and malformed headers itself and passes the
 * rest to slice, which checks and clips them.
 */
#include "ZnByteRange.h"

#include <QRegularExpression>

ZnByteRange ZnByteRange::parse(const QString& header, qint64 size)
{
    if (header.isEmpty() || size == 0)
        return ZnByteRange(Kind::Whole, 0, size - 1);
    // At most 18 digits keeps each number within qint64, so the conversions below cannot overflow.
    static const QRegularExpression single(QStringLiteral("^bytes=(\\d{0,18})-(\\d{0,18})$"));
    const QRegularExpressionMatch match = single.match(header.trimmed());
    if (!match.hasMatch())
        return ZnByteRange(Kind::Unsatisfiable, 0, -1);
    const QString first = match.captured(1);
    const QString last = match.captured(2);
    if (first.isEmpty()) {
        // Of 1000 bytes, "bytes=-200" gives 800 to 999. An empty number converts to 0, so
        // "bytes=-" is refused here.
        const qint64 suffixLength = last.toLongLong();
        if (suffixLength == 0)
            return ZnByteRange(Kind::Unsatisfiable, 0, -1);
        return slice(qMax<qint64>(0, size - suffixLength), size - 1, size);
    }
    return slice(first.toLongLong(), last.isEmpty() ? size - 1 : last.toLongLong(), size);
}

QByteArray ZnByteRange::contentRange(qint64 size) const
{
    if (m_kind == Kind::Unsatisfiable)
        return "bytes */" + QByteArray::number(size);
    return "bytes " + QByteArray::number(m_first) + '-' + QByteArray::number(m_last) + '/'
           + QByteArray::number(size);
}

ZnByteRange::ZnByteRange(Kind kind, qint64 first, qint64 last) : m_kind(kind), m_first(first), m_last(last) {}

ZnByteRange ZnByteRange::slice(qint64 first, qint64 last, qint64 size)
{
    if (first > last || first >= size)
        return ZnByteRange(Kind::Unsatisfiable, 0, -1);
    return ZnByteRange(Kind::Slice, first, qMin(last, size - 1));
}
