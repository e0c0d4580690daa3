/*
 * Turns a hand-written settings file into lists of entries, one list per section, and merges them
 * for a chosen profile. read() has to run first: it stores the path, drops earlier sections and
 * passes the lines one by one to readLine(), which carries the current section along through a
 * pointer. The lookups then work on what was stored, so after a failed read they see only the
 * lines before the fault.
 */
#include "ZnConfigFile.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

#include <algorithm>

namespace {

QString unquoted(const QString& value)
{
    // The size check leaves a lone quote character alone, as its front and back are the same
    // character.
    if (value.size() >= 2 && value.front() == value.back()
        && (value.front() == QLatin1Char('"') || value.front() == QLatin1Char('\'')))
        return value.mid(1, value.size() - 2);
    return value;
}

QString withHome(const QString& value)
{
    // mid(1) keeps the slash: with the home /home/u, ~/a becomes /home/u/a, while a bare ~ stays
    // as written.
    return value.startsWith(QLatin1String("~/")) ? QDir::homePath() + value.mid(1) : value;
}

} // namespace

QString ZnConfigFile::defaultPath()
{
    QString base = qEnvironmentVariable("XDG_CONFIG_HOME");
    // A relative XDG_CONFIG_HOME is to be ignored, as the base directory rules say.
    if (base.isEmpty() || QDir::isRelativePath(base))
        base = QDir::homePath() + QStringLiteral("/.config");
    return base + QStringLiteral("/zntransfer/config");
}

bool ZnConfigFile::read(const QString& path, QString* error)
{
    m_path = path;
    m_sections.clear();
    QFile file(path);
    if (!file.exists())
        return true;
    if (QFileInfo(path).isDir() || !file.open(QIODevice::ReadOnly | QIODevice::Text)) {
        *error = QStringLiteral("cannot read the config file %1: %2")
                     .arg(path, QFileInfo(path).isDir() ? QStringLiteral("it is a directory") : file.errorString());
        return false;
    }
    QString section = common;
    QString text = QString::fromUtf8(file.readAll());
    // Editors on Windows start UTF-8 with a byte order mark.
    if (text.startsWith(QChar(0xFEFF)))
        text.remove(0, 1);
    const QStringList lines = text.split(QLatin1Char('\n'));
    for (int i = 0; i < lines.size(); ++i) {
        if (!readLine(lines.at(i), i + 1, &section, error))
            return false;
    }
    return true;
}

bool ZnConfigFile::readLine(QString line, int number, QString* section, QString* error)
{
    static const QRegularExpression sectionLine(QStringLiteral("^\\[\\s*([A-Za-z0-9_.-]+)\\s*\\]$"));
    static const QRegularExpression keyLine(QStringLiteral("^([A-Za-z0-9-]+)\\s*=\\s*(.*)$"));
    line = line.trimmed();
    if (line.isEmpty() || line.startsWith(QLatin1Char('#')) || line.startsWith(QLatin1Char(';')))
        return true;
    const QString where = QStringLiteral("%1:%2").arg(m_path).arg(number);
    if (const QRegularExpressionMatch match = sectionLine.match(line); match.hasMatch()) {
        *section = match.captured(1);
        // The lookup alone creates the section, so hasProfile() finds a profile that has no keys.
        m_sections[*section];
        return true;
    }
    const QRegularExpressionMatch match = keyLine.match(line);
    if (!match.hasMatch()) {
        *error = QStringLiteral("%1: neither [section] nor key = value: %2").arg(where, line.left(60));
        return false;
    }
    QList<Entry>& entries = m_sections[*section];
    const QString key = match.captured(1);
    // A section opened twice goes on with the same list, so a key repeated across both parts is
    // caught too.
    for (const Entry& entry : qAsConst(entries)) {
        if (entry.key == key) {
            *error = QStringLiteral("%1: %2 is already set in [%3] on line %4").arg(where, key, *section).arg(entry.line);
            return false;
        }
    }
    // Quotes come off before the home directory is put in, so a quoted "~/a" is expanded as well.
    entries.append({key, withHome(unquoted(match.captured(2).trimmed())), number});
    return true;
}

QStringList ZnConfigFile::profiles() const
{
    QStringList names = m_sections.keys();
    names.removeAll(common);
    names.sort();
    return names;
}

QList<ZnConfigFile::Entry> ZnConfigFile::entriesFor(const QString& profile) const
{
    QList<Entry> entries = m_sections.value(common);
    if (profile.isEmpty() || profile == common)
        return entries;
    for (const Entry& entry : m_sections.value(profile)) {
        const auto same = std::find_if(entries.begin(), entries.end(), [&](const Entry& e) { return e.key == entry.key; });
        // An override takes the entry's place in the list along with its line number, so where()
        // points into the profile. With a=1, b=2 for everyone and b=3, c=4 in the profile, the
        // result is a=1, b=3, c=4.
        if (same != entries.end())
            *same = entry;
        else
            entries.append(entry);
    }
    return entries;
}

QString ZnConfigFile::where(const Entry& entry) const
{
    return QStringLiteral("%1:%2").arg(m_path).arg(entry.line);
}
