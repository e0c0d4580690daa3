#pragma once

#include <QElapsedTimer>
#include <QString>
#include <QStringList>

#include <cstdio>

// Task progress for people. The module reports one figure, 0 to 100, in bands: the upload up
// to 30, the conversion up to 60, the download up to 100. From it and from what the run
// knows (the documents' sizes, the part files growing) this shows the phase, bytes done of
// the total, speed and time left. On a terminal that is one line redrawn in place; in a log
// or a pipe a line for each phase and each further tenth of the task. The figure shown never
// goes back.
class ZnProgressReport
{
public:
    enum class Style { Terminal, Lines, Silent };

    ZnProgressReport(std::FILE* stream, Style style);

    static Style styleFor(std::FILE* stream, bool quiet);
    static bool isTerminal(std::FILE* stream);
    // The phase a figure of the module falls in: "uploading", "converting", "downloading", "done".
    static QString phase(int percent);

    void setUploadTotal(qint64 bytes) { m_uploadTotal = bytes; }
    // The files the download grows, whose sizes are the bytes downloaded so far.
    void setDownloadFiles(const QStringList& paths) { m_downloadFiles = paths; }

    void show(int percent);
    // Ends a redrawn line, so that what is printed next starts on a line of its own.
    void end();

    // The bytes of the phase a figure falls in: of the upload, the inputs' bytes sent; of
    // the download, the bytes in the files it grows and the total they point to.
    struct Figures
    {
        qint64 done = 0;
        qint64 total = -1;  // -1: not known
        bool estimated = false;
    };
    static Figures figures(int percent, qint64 uploadTotal, const QStringList& downloadFiles);

private:
    Figures figures(int percent) const { return figures(percent, m_uploadTotal, m_downloadFiles); }
    QString describe(int percent, const Figures& figures);
    QString rateAndTimeLeft(const Figures& figures) const;
    static QString bytes(qint64 count);

    std::FILE* m_stream;
    Style m_style;
    qint64 m_uploadTotal = 0;
    QStringList m_downloadFiles;
    int m_shown = -1;
    QString m_shownPhase;
    QElapsedTimer m_phaseClock;
    qint64 m_phaseStartBytes = 0;
    QElapsedTimer m_redrawClock;
    bool m_lineOpen = false;
};
