#include "ZnOfficeMessage.h"

#include <QDir>
#include <QRegularExpression>
#include <QStringList>

#include <algorithm>

namespace {

const QString lineSeparator = QStringLiteral(" / ");
const QString ellipsis = QString(QChar(0x2026));

// Printed on every start where no Java runtime, no desktop settings or odd fonts are about,
// whatever the document: nothing a user could act on.
const QRegularExpression& noise()
{
    static const QRegularExpression pattern(QStringLiteral(
        "javaldx|javasettings|^Please ensure that a JVM|^is installed\\.$"
        "|^(\\*\\* )?\\([^()\\s]+:\\d+\\): "  // GLib's log lines: "(soffice:12): GLib-GIO-WARNING **: ..."
        "|dconf|^Fontconfig (warning|error)|^func=xmlSec"
        "|^convert .* -> .* using filter|^Overwriting: "));
    return pattern;
}

// A crash's report ends in its stack, which says nothing to a user.
bool beginsStack(const QString& line)
{
    return line == QLatin1String("Stack:");
}

// What may follow a path's first character: anything but what ends a word.
const QString pathCharacters = QStringLiteral("[^\\s\"'<>|:;,()\\[\\]{}]");

// Absolute paths, as files or URLs, on POSIX and Windows.
const QRegularExpression& absolutePath()
{
    static const QRegularExpression pattern(QStringLiteral("(?<![\\w.~/\\\\-])(?:file://)?(?:~|[A-Za-z]:)?[/\\\\]")
                                            + pathCharacters + QLatin1Char('+'));
    return pattern;
}

// The directory itself and the paths in it, as it is written and as it is, its links
// resolved: the last group holds what follows it, since the directory alone has no name
// worth showing.
QList<QRegularExpression> pathsUnder(const QString& directory)
{
    QList<QRegularExpression> patterns;
    if (directory.isEmpty())
        return patterns;
    for (const QString& form : {QDir(directory).absolutePath(), QDir(directory).canonicalPath()}) {
        if (form.isEmpty())
            continue;
        patterns.append(QRegularExpression(QStringLiteral("(?:file://)?") + QRegularExpression::escape(form)
                                           + QStringLiteral("((?:[/\\\\]") + pathCharacters + QStringLiteral("*)?)(?!")
                                           + pathCharacters + QLatin1Char(')')));
    }
    return patterns;
}

QString lastName(const QString& path)
{
    const int slash = qMax(path.lastIndexOf(QLatin1Char('/')), path.lastIndexOf(QLatin1Char('\\')));
    return path.mid(slash + 1);
}

} // namespace

QString ZnOfficeMessage::fromOutput(const QByteArray& output, const QString& workDirectory)
{
    static const QRegularExpression lineBreak(QStringLiteral("[\\r\\n]+"));
    const QList<QRegularExpression> privatePaths = pathsUnder(workDirectory);
    QStringList kept;
    for (const QString& raw : QString::fromUtf8(output).split(lineBreak)) {
        const QString line = withoutPaths(printable(raw), privatePaths);
        if (beginsStack(line))
            break;
        // "Error: no export filter" after "Error: no export filter for document.xlsx found".
        const bool repeats = std::any_of(kept.cbegin(), kept.cend(), [&](const QString& said) { return said.contains(line); });
        if (line.isEmpty() || isNoise(line) || repeats)
            continue;
        kept.append(line);
        if (kept.size() == maxLines)
            break;
    }
    return bounded(kept.join(lineSeparator));
}

// Without terminal escape sequences, control and format characters (bidirectional
// overrides among them); runs of white space become one space.
QString ZnOfficeMessage::printable(const QString& line)
{
    static const QRegularExpression escapeSequence(QStringLiteral("\\x1B(\\[[0-9;?]*[ -/]*[@-~]|[@-_])"));
    QString text = QString(line).remove(escapeSequence);
    for (QChar& c : text) {
        const QChar::Category category = c.category();
        if (category == QChar::Other_Control || category == QChar::Other_Format || category == QChar::Separator_Line
            || category == QChar::Separator_Paragraph)
            c = QLatin1Char(' ');
    }
    return text.simplified();
}

bool ZnOfficeMessage::isNoise(const QString& line)
{
    return noise().match(line).hasMatch();
}

// The job's directory is looked for as it is, since it may hold spaces where a path taken
// for a word would end too soon; any other absolute path ends where a word would.
QString ZnOfficeMessage::withoutPaths(const QString& line, const QList<QRegularExpression>& privatePaths)
{
    QString shortened = line;
    for (const QRegularExpression& paths : privatePaths)
        shortened = withLastNames(shortened, paths);
    return withLastNames(shortened, absolutePath()).simplified();
}

QString ZnOfficeMessage::withLastNames(const QString& line, const QRegularExpression& paths)
{
    QString shortened;
    int from = 0;
    for (auto match = paths.globalMatch(line); match.hasNext();) {
        const QRegularExpressionMatch path = match.next();
        shortened += line.mid(from, path.capturedStart() - from) + lastName(path.captured(path.lastCapturedIndex()));
        from = path.capturedEnd();
    }
    return shortened + line.mid(from);
}

QString ZnOfficeMessage::bounded(const QString& text)
{
    if (text.size() <= maxLength)
        return text;
    QString cut = text.left(maxLength - ellipsis.size());
    if (cut.at(cut.size() - 1).isHighSurrogate())
        cut.chop(1);
    return cut + ellipsis;
}
