/*
 * Draws a percentage as a bar of '#' and '.' on a terminal, or prints it as plain lines elsewhere.
 * show clamps and filters the figure, and end closes a line that draw left open.
 */
#include "ZnProgressBar.h"

#include <QtGlobal>

#include <string>

#if defined(Q_OS_WIN)
#  include <io.h>
#else
#  include <unistd.h>
#endif

namespace {
constexpr int barWidth = 30;
}

ZnProgressBar::ZnProgressBar(std::FILE* stream, bool interactive) : m_stream(stream), m_interactive(interactive) {}

bool ZnProgressBar::isTerminal(std::FILE* stream)
{
#if defined(Q_OS_WIN)
    return _isatty(_fileno(stream)) != 0;
#else
    return ::isatty(fileno(stream)) != 0;
#endif
}

void ZnProgressBar::show(int percent)
{
    percent = qBound(0, percent, 100);
    if (percent <= m_shown)
        return;
    // -1 / 10 is 0 in C++, so a first figure of 0 to 9 is printed only because of the test below
    // zero.
    const bool newTenth = percent / 10 > m_shown / 10 || m_shown < 0;
    m_shown = percent;
    if (m_interactive)
        draw(percent);
    else if (newTenth)
        std::fprintf(m_stream, "zntransfer: %d%%\n", percent);
    std::fflush(m_stream);
}

void ZnProgressBar::end()
{
    if (!m_lineOpen)
        return;
    std::fputc('\n', m_stream);
    std::fflush(m_stream);
    m_lineOpen = false;
}

void ZnProgressBar::draw(int percent)
{
    // Rounds down: 99 fills 29 of the 30 cells, so only 100 fills the bar.
    const int filled = percent * barWidth / 100;
    const std::string bar = std::string(static_cast<size_t>(filled), '#') + std::string(static_cast<size_t>(barWidth - filled), '.');
    std::fprintf(m_stream, "\r[%s] %3d%%", bar.c_str(), percent);
    m_lineOpen = true;
}
