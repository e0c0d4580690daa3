/*
 * Scans the text from left to right and, where a marker opens and its closer is found, escapes the
 * plain text before it and wraps the content in an element; content other than code is scanned
 * again in the same way. A marker without a partner stays as text. All positions are indexes into
 * the one whole text, which lets nested calls look at the characters around their range and share
 * what is known about missing closers.
 */
#include "ZnMarkdownInline.h"

#include "ZnHtml.h"

namespace {
const QString code = QStringLiteral("`");
const QString strong = QStringLiteral("**");
const QString star = QStringLiteral("*");
const QString underscore = QStringLiteral("_");
}

QString ZnMarkdownInline::render(const QString& text)
{
    // The renderer holds a reference to text, so it must not outlive this call.
    ZnMarkdownInline renderer(text);
    return renderer.spans(0, text.size());
}

ZnMarkdownInline::ZnMarkdownInline(const QString& text) : m_text(text) {}

QString ZnMarkdownInline::spans(int from, int to)
{
    QString html;
    int plainStart = from;
    int position = from;
    while (position < to) {
        bool matched = false;
        // In "**a*" two stars find no closer and one star would enclose nothing, so the first star
        // stays text and the second opens an emphasis around the a.
        for (const QString& marker : markersAt(position)) {
            if (!opens(marker, position, to))
                continue;
            const int contentStart = position + marker.size();
            const int end = closer(marker, contentStart, to);
            if (end <= contentStart)
                continue;
            html += ZnHtml::escape(m_text.mid(plainStart, position - plainStart));
            // Code content is only escaped, so stars and underscores in it stay.
            const QString inner = marker == code ? ZnHtml::escape(m_text.mid(contentStart, end - contentStart))
                                                 : spans(contentStart, end);
            const QString tag = element(marker);
            html += QStringLiteral("<%1>%2</%1>").arg(tag, inner);
            position = end + marker.size();
            plainStart = position;
            matched = true;
            break;
        }
        if (!matched)
            ++position;
    }
    return html + ZnHtml::escape(m_text.mid(plainStart, to - plainStart));
}

QStringList ZnMarkdownInline::markersAt(int position) const
{
    const QStringRef rest = m_text.midRef(position);
    if (rest.startsWith(strong))
        return {strong, star};
    for (const QString& marker : {star, underscore, code}) {
        if (rest.startsWith(marker))
            return {marker};
    }
    return {};
}

// An opener is followed by text, and an underscore does not stand inside a word, so that
// snake_case names stay as they are.
bool ZnMarkdownInline::opens(const QString& marker, int position, int to) const
{
    const int next = position + marker.size();
    if (next >= to)
        return false;
    if (marker == code)
        return true;
    if (m_text.at(next).isSpace())
        return false;
    return marker != underscore || position == 0 || !m_text.at(position - 1).isLetterOrNumber();
}

bool ZnMarkdownInline::closes(const QString& marker, int position) const
{
    if (marker == code)
        return true;
    // An opener lies before the closer, so position is at least 1 here.
    if (m_text.at(position - 1).isSpace())
        return false;
    const int next = position + marker.size();
    return marker != underscore || next >= m_text.size() || !m_text.at(next).isLetterOrNumber();
}

int ZnMarkdownInline::closer(const QString& marker, int from, int to)
{
    if (m_noCloserFrom.contains(marker) && from >= m_noCloserFrom.value(marker))
        return -1;
    int position = from;
    while ((position = m_text.indexOf(marker, position)) != -1 && position < to) {
        if (closes(marker, position))
            return position;
        position += marker.size();
    }
    // Noted only when the text ran out: a marker found beyond the range may still close another
    // span.
    if (position == -1)
        m_noCloserFrom.insert(marker, from);
    return -1;
}

QString ZnMarkdownInline::element(const QString& marker)
{
    if (marker == code)
        return QStringLiteral("code");
    return marker == strong ? QStringLiteral("strong") : QStringLiteral("em");
}
