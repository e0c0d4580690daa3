/*
 * Turns heading texts into ids that are unique within one object, so each document needs its own.
 */
#include "ZnHeadingIds.h"

QString ZnHeadingIds::next(const QString& headingText)
{
    const QString base = slug(headingText);
    if (base.isEmpty())
        return base;
    QString id = base;
    // Also steps over ids that other headings produced: after "A 1" and "A", a second "A" gets
    // "a-2".
    while (m_taken.contains(id))
        id = base + QLatin1Char('-') + QString::number(++m_repeats[base]);
    m_taken.insert(id);
    return id;
}

QString ZnHeadingIds::slug(const QString& headingText)
{
    QString slug;
    for (const uint c : headingText.toLower().toUcs4()) {
        if (c == ' ')
            slug += QLatin1Char('-');
        else if (QChar::isLetterOrNumber(c) || QChar::isMark(c) || c == '-' || c == '_')
            slug += QString::fromUcs4(&c, 1);
    }
    return slug;
}
