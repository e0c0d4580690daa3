#pragma once

#include <cstdio>

// Task progress on a stream: on a terminal one line, redrawn in place; elsewhere (a log, a
// pipe) a line each time another tenth is reached. The figure shown never goes back.
class ZnProgressBar
{
public:
    ZnProgressBar(std::FILE* stream, bool interactive);

    static bool isTerminal(std::FILE* stream);

    void show(int percent);
    // Ends the redrawn line, so that what is printed next starts on a line of its own.
    void end();

private:
    void draw(int percent);

    std::FILE* m_stream;
    bool m_interactive;
    int m_shown = -1;
    bool m_lineOpen = false;
};
