/*
 * Turns one percentage into a line of text with phase, bytes, speed and time left. show drops
 * figures that do not advance, derives the byte counts through figures, restarts the phase's clock
 * and byte baseline when the phase changes, and then prints what describe builds. Download bytes
 * are read from the file system, while upload bytes are computed from the percentage and the known
 * total. Speed is measured within the current phase only, so the baseline must be set before
 * describe runs.
 */
#include "ZnProgressReport.h"

#include <QDir>
#include <QFileInfo>
#include <QHash>
#include <QtMath>

#if defined(Q_OS_WIN)
#  include <io.h>
#else
#  include <unistd.h>
#endif

namespace {

constexpr int uploadEnd = 30;
constexpr int conversionEnd = 60;
// Limits how often the terminal line is redrawn; a new phase and 100 are drawn regardless.
constexpr int redrawIntervalMs = 100;
constexpr qint64 rateAfterMs = 500;

// The module downloads into a part file of its own beside the path it is given, named
// ".NAME.TAG.part", and renames it over that path once the result is whole: until then the
// bytes are in that file. Each directory is listed once, however many results it takes.
qint64 downloadedBytes(const QStringList& paths)
{
    const QString suffix = QStringLiteral(".part");
    QHash<QString, QStringList> namesIn;
    qint64 bytes = 0;
    for (const QString& path : paths) {
        const QFileInfo given(path);
        const QDir directory = given.absoluteDir();
        auto names = namesIn.find(directory.path());
        if (names == namesIn.end())
            names = namesIn.insert(directory.path(), directory.entryList(QDir::Files | QDir::Hidden));
        const QString prefix = QLatin1Char('.') + given.fileName() + QLatin1Char('.');
        // The size is 0 while nothing stands at the path. Taking the largest candidate rather than
        // the sum keeps one result from being counted twice when both the path and a part file
        // hold bytes.
        qint64 largest = given.size();
        for (const QString& name : qAsConst(*names)) {
            if (name.startsWith(prefix) && name.endsWith(suffix))
                largest = qMax(largest, QFileInfo(directory.filePath(name)).size());
        }
        bytes += largest;
    }
    return bytes;
}

} // namespace

ZnProgressReport::ZnProgressReport(std::FILE* stream, Style style) : m_stream(stream), m_style(style) {}

ZnProgressReport::Style ZnProgressReport::styleFor(std::FILE* stream, bool quiet)
{
    if (quiet)
        return Style::Silent;
    return isTerminal(stream) ? Style::Terminal : Style::Lines;
}

bool ZnProgressReport::isTerminal(std::FILE* stream)
{
#if defined(Q_OS_WIN)
    return _isatty(_fileno(stream)) != 0;
#else
    return ::isatty(fileno(stream)) != 0;
#endif
}

QString ZnProgressReport::phase(int percent)
{
    if (percent >= 100)
        return QStringLiteral("done");
    if (percent >= conversionEnd)
        return QStringLiteral("downloading");
    if (percent >= uploadEnd)
        return QStringLiteral("converting");
    return QStringLiteral("uploading");
}

void ZnProgressReport::show(int percent)
{
    percent = qBound(0, percent, 100);
    if (m_style == Style::Silent || percent <= m_shown)
        return;
    const bool newPhase = phase(percent) != m_shownPhase;
    // Going from 29 to 30 is a new tenth (3 > 2), from 30 to 39 is not. The test below zero lets a
    // first figure under 10 through.
    const bool newTenth = m_shown < 0 || percent / 10 > m_shown / 10;
    m_shown = percent;
    const Figures now = figures(percent);
    // m_shownPhase starts empty, so the first figure accepted always enters here and the clock is
    // running before rateAndTimeLeft reads it. Bytes already there when the phase begins are kept
    // out of its speed.
    if (newPhase) {
        m_shownPhase = phase(percent);
        m_phaseClock.start();
        m_phaseStartBytes = now.done;
    }
    if (m_style == Style::Lines) {
        if (newPhase || newTenth)
            std::fprintf(m_stream, "zntransfer: %s\n", qUtf8Printable(describe(percent, now)));
    } else if (newPhase || percent == 100 || !m_redrawClock.isValid() || m_redrawClock.hasExpired(redrawIntervalMs)) {
        // Clear to the end of the line: the new text may be shorter than the old one.
        std::fprintf(m_stream, "\r\033[K%s", qUtf8Printable(describe(percent, now)));
        m_redrawClock.start();
        m_lineOpen = true;
    }
    std::fflush(m_stream);
}

void ZnProgressReport::end()
{
    if (!m_lineOpen)
        return;
    std::fputc('\n', m_stream);
    std::fflush(m_stream);
    m_lineOpen = false;
}

ZnProgressReport::Figures ZnProgressReport::figures(int percent, qint64 uploadTotal, const QStringList& downloadFiles)
{
    Figures figures;
    if (percent < uploadEnd) {
        figures.total = uploadTotal;
        // Multiplies before dividing, to keep precision in integers: 3000 bytes at 10 percent give
        // 3000 * 10 / 30 = 1000 done.
        figures.done = uploadTotal * percent / uploadEnd;
        return figures;
    }
    // While the service converts, the upload is whole and the download not begun.
    if (percent < conversionEnd) {
        figures.done = figures.total = uploadTotal;
        return figures;
    }
    figures.done = downloadedBytes(downloadFiles);
    if (percent >= 100) {
        figures.total = figures.done;
        return figures;
    }
    // The module tells the share downloaded, not the size: the total follows from both.
    const int share = percent - conversionEnd;
    // With 500 bytes on disk at 70 percent, the share is 10 of 40 and the total 500 * 40 / 10 =
    // 2000. At exactly 60 the share is 0, so the total stays -1 and describe leaves it out.
    if (share > 0)
        figures.total = figures.done * (100 - conversionEnd) / share;
    figures.estimated = true;
    return figures;
}

QString ZnProgressReport::describe(int percent, const Figures& figures)
{
    QString text = QStringLiteral("%1% %2").arg(percent, 3).arg(phase(percent));
    // Rescales the conversion band to 0 to 100: 45 becomes 15 * 100 / 30 = 50.
    if (percent >= uploadEnd && percent < conversionEnd)
        return text + QStringLiteral(" (job at %1%)").arg((percent - uploadEnd) * 100 / (conversionEnd - uploadEnd));
    if (percent >= 100)
        return text;
    text += QLatin1Char(' ') + bytes(figures.done);
    if (figures.total >= 0)
        text += (figures.estimated ? QStringLiteral(" of about ") : QStringLiteral(" of ")) + bytes(figures.total);
    return text + rateAndTimeLeft(figures);
}

QString ZnProgressReport::rateAndTimeLeft(const Figures& figures) const
{
    const qint64 elapsedMs = m_phaseClock.elapsed();
    const qint64 moved = figures.done - m_phaseStartBytes;
    // Too short a time gives a wild speed, and no bytes moved would make the time left a division
    // by zero.
    if (elapsedMs < rateAfterMs || moved <= 0)
        return QString();
    const double perSecond = moved * 1000.0 / elapsedMs;
    QString text = QStringLiteral(", %1/s").arg(bytes(static_cast<qint64>(perSecond)));
    // Also false for an unknown total of -1. With 1000 bytes moved in 2000 ms the speed is 500 a
    // second, so 1200 bytes still to come show as 3 s, rounded up.
    if (figures.total > figures.done)
        text += QStringLiteral(", %1 s left").arg(qCeil((figures.total - figures.done) / perSecond));
    return text;
}

QString ZnProgressReport::bytes(qint64 count)
{
    static const char* const units[] = {"KiB", "MiB", "GiB", "TiB"};
    if (count < 1024)
        return QStringLiteral("%1 B").arg(count);
    double value = count / 1024.0;
    int unit = 0;
    // Stops at the last unit, so the index stays inside the table and larger counts remain in TiB.
    // 1536 bytes come out as 1.5 KiB.
    for (; value >= 1024 && unit < 3; ++unit)
        value /= 1024;
    return QStringLiteral("%1 %2").arg(value, 0, 'f', 1).arg(QLatin1String(units[unit]));
}
