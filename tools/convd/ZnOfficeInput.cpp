/*
 * Puts a copy of the input where the office program is to read it: text types are decoded and
 * written anew as UTF-8, with the separator picked on the way, and others are copied as they are.
 * importFilter() then describes that copy, so writeCopy() has to run first.
 */
#include "ZnOfficeInput.h"

#include "ZnConversionContext.h"
#include "ZnTextSource.h"

#include <QFile>
#include <QSaveFile>

ZnOfficeInput::ZnOfficeInput(const ZnConversionContext& context) : m_context(context) {}

bool ZnOfficeInput::writeCopy(const QString& path)
{
    return isText() ? writeUtf8Copy(path) : QFile::copy(m_context.inputPath, path);
}

// The CSV options: separator, text delimiter ("), character set (76, UTF-8), first line.
QString ZnOfficeInput::importFilter() const
{
    // A semicolon, code 59, gives "CSV:59,34,76,1".
    if (m_context.inputType == QLatin1String("csv"))
        return QStringLiteral("CSV:%1,34,76,1").arg(m_separator.unicode());
    if (m_context.inputType == QLatin1String("txt"))
        return QStringLiteral("Text (encoded):UTF8");
    return QString();
}

bool ZnOfficeInput::isText() const
{
    return m_context.inputType == QLatin1String("csv") || m_context.inputType == QLatin1String("txt");
}

bool ZnOfficeInput::writeUtf8Copy(const QString& path)
{
    ZnTextSource source(m_context);
    QSaveFile copy(path);
    if (!source.open() || !copy.open(QIODevice::WriteOnly))
        return false;
    bool first = true;
    while (!source.atEnd()) {
        if (m_context.isCancelled())
            return false;
        const QString text = source.readChunk();
        // Judged by the first chunk that holds text; a longer first line counts only as far as
        // that chunk goes.
        if (first && !text.isEmpty()) {
            m_separator = separatorOf(text);
            first = false;
        }
        if (copy.write(text.toUtf8()) < 0)
            return false;
    }
    // Only commit() puts the file at path; an earlier return leaves path untouched.
    return !source.failed() && copy.commit();
}

// Counts outside quotes on the first line; a tie or none at all leaves the comma.
QChar ZnOfficeInput::separatorOf(const QString& text)
{
    const QChar candidates[] = {QLatin1Char(','), QLatin1Char(';'), QLatin1Char('\t')};
    int counts[3] = {0, 0, 0};
    bool quoted = false;
    for (const QChar c : text) {
        // A doubled quote toggles twice and changes nothing; a line break within quotes does not
        // end the line.
        if (c == QLatin1Char('"'))
            quoted = !quoted;
        else if (!quoted && (c == QLatin1Char('\n') || c == QLatin1Char('\r')))
            break;
        for (int i = 0; i < 3 && !quoted; ++i)
            counts[i] += c == candidates[i];
    }
    int best = 0;
    // The line a;b;"c,d" gives the counts 0, 2, 0 and so the semicolon. The comparison is strict,
    // so a semicolon also wins a tie with the tab.
    for (int i = 1; i < 3; ++i) {
        if (counts[i] > counts[best])
            best = i;
    }
    return candidates[best];
}
