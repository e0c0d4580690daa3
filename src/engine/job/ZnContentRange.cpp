/*
 * Turns a partial reply's range header into numbers and checks them against the range that was
 * asked for. A header that does not parse gives an invalid range, which describes() refuses, so
 * its caller needs no check of its own in between.
 */
#include "engine/job/ZnContentRange.h"

#include "engine/job/ZnDownloadRange.h"

#include <QRegularExpression>

ZnContentRange ZnContentRange::parse(const QByteArray& header)
{
    // Digits only, at most 18 of them, so every value fits in 64 bits.
    static const QRegularExpression form(
        QStringLiteral("^bytes (\\d{1,18})-(\\d{1,18})/(\\d{1,18}|\\*)$"),
        QRegularExpression::CaseInsensitiveOption);
    const QRegularExpressionMatch match = form.match(QString::fromLatin1(header.trimmed()));
    ZnContentRange range;
    if (!match.hasMatch())
        return range;
    range.m_first = match.captured(1).toLongLong();
    range.m_last = match.captured(2).toLongLong();
    if (match.captured(3) != QLatin1String("*"))
        range.m_total = match.captured(3).toLongLong();
    // Positions count from 0: a last of 99 fits a total of 100 but not of 99.
    range.m_valid = range.m_first <= range.m_last
                    && (range.m_total == UNKNOWN_TOTAL || range.m_last < range.m_total);
    return range;
}

bool ZnContentRange::namesAnEmptyFile(const QByteArray& header)
{
    static const QRegularExpression form(QStringLiteral("^bytes \\*/0$"),
                                         QRegularExpression::CaseInsensitiveOption);
    return form.match(QString::fromLatin1(header.trimmed())).hasMatch();
}

bool ZnContentRange::describes(const ZnDownloadRange& asked, qint64 fileSize,
                               qint64 bodyLength) const
{
    // Both ends are inclusive, so 0-99 needs a body of 100 bytes.
    if (!m_valid || m_first != asked.first || m_last - m_first + 1 != bodyLength)
        return false;
    // The file may end before the last position asked for, so a shorter range is accepted.
    if (!asked.sizeKnown)
        return m_last <= asked.last;
    return m_last == asked.last && m_total == fileSize;
}
