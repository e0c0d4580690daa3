/*
 * Holds back the start of a document until it is clear whether a metadata block opens it, then
 * either drops the block or hands back every character held. Pieces given to feed() gather in
 * m_held while the state is FirstLine or InBlock; once it is Text, they pass straight through. The
 * caller must end with finish(), or text still held is lost. The title is set before any text
 * behind the block comes out.
 */
#include "ZnFrontMatter.h"

#include <QRegularExpression>
#include <QStringList>

namespace {

QString withoutLineEnd(const QString& line)
{
    return line.endsWith(QLatin1Char('\r')) ? line.chopped(1) : line;
}

bool isFence(const QString& line, bool closing)
{
    const QString text = withoutLineEnd(line).trimmed();
    return text == QLatin1String("---") || (closing && text == QLatin1String("..."));
}

} // namespace

QString ZnFrontMatter::feed(const QString& piece)
{
    if (m_state == State::Text)
        return piece;
    m_held += piece;
    if (m_state == State::FirstLine) {
        const int lineEnd = m_held.indexOf(QLatin1Char('\n'));
        // Without a line break the first line may still grow, so nothing is decided until it ends
        // or passes the limit.
        if (lineEnd < 0)
            return m_held.size() > maxBlockCharacters ? releaseHeld() : QString();
        if (!isFence(m_held.left(lineEnd), false))
            return releaseHeld();
        m_state = State::InBlock;
    }

    // The block ends at the first closing line after the opening one.
    const QStringList lines = m_held.split(QLatin1Char('\n'));
    // The position in m_held of the line being looked at. For "---\na: 1\n---\nText" it is 4, then
    // 9, and the text starts at 9 + 3 + 1 = 13.
    int offset = lines.first().size() + 1;
    // The last element has no line break yet and is left out: a "---" there could still become
    // "----".
    for (int index = 1; index + 1 < lines.size(); ++index) {
        if (offset > maxBlockCharacters)
            return releaseHeld();
        if (isFence(lines.at(index), true)) {
            readBlock(lines.mid(1, index - 1));
            m_state = State::Text;
            const QString text = m_held.mid(offset + lines.at(index).size() + 1);
            m_held.clear();
            return text;
        }
        offset += lines.at(index).size() + 1;
    }
    return m_held.size() > maxBlockCharacters ? releaseHeld() : QString();
}

QString ZnFrontMatter::finish()
{
    // A closing line at the very end of the document has no line break after it.
    if (m_state == State::InBlock && !m_held.endsWith(QLatin1Char('\n'))) {
        // The added line break lets feed() see the last line as complete.
        const QString text = feed(QStringLiteral("\n"));
        if (m_state == State::Text)
            return text;
    }
    return releaseHeld();
}

QString ZnFrontMatter::releaseHeld()
{
    m_state = State::Text;
    QString text;
    text.swap(m_held);
    return text;
}

void ZnFrontMatter::readBlock(const QStringList& lines)
{
    // Anchored at the line's start, so an indented "title:" of a nested mapping does not match.
    static const QRegularExpression titleLine(QStringLiteral("^title:\\s*(.*)$"));
    for (const QString& line : lines) {
        const QRegularExpressionMatch match = titleLine.match(withoutLineEnd(line));
        if (match.hasMatch()) {
            m_title = scalar(match.captured(1));
            return;
        }
    }
}

// A plain, single- or double-quoted scalar on one line; a block scalar or anything else
// YAML allows there gives no title.
QString ZnFrontMatter::scalar(QString value)
{
    value = value.trimmed();
    // The size check keeps a lone quote from counting as both the opening and the closing one.
    if (value.size() >= 2 && value.startsWith(QLatin1Char('"')) && value.endsWith(QLatin1Char('"'))) {
        value = value.mid(1, value.size() - 2);
        value.replace(QLatin1String("\\\""), QLatin1String("\"")).replace(QLatin1String("\\\\"), QLatin1String("\\"));
        return value;
    }
    if (value.size() >= 2 && value.startsWith(QLatin1Char('\'')) && value.endsWith(QLatin1Char('\'')))
        return value.mid(1, value.size() - 2).replace(QLatin1String("''"), QLatin1String("'"));
    if (value.startsWith(QLatin1Char('|')) || value.startsWith(QLatin1Char('>')) || value.startsWith(QLatin1Char('"'))
        || value.startsWith(QLatin1Char('\'')))
        return QString();
    // A "#" starts a comment only after white space: "C# notes # draft" gives "C# notes".
    static const QRegularExpression comment(QStringLiteral("\\s+#.*$"));
    return value.remove(comment).trimmed();
}
