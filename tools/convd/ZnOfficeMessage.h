#pragma once

#include <QByteArray>
#include <QList>
#include <QRegularExpression>
#include <QString>

// What the office program printed, made fit for a client to read and a log to hold. Its own
// words on what went wrong are kept; what its launcher and toolkits print on every start
// (the Java and desktop-settings warnings, fontconfig's), its progress lines and a crash's
// stack are left out. Paths become their last name, so that the document and its result
// are called by the names the service gave them ("document.docx") and nothing tells where
// the store or the sandbox is; escape sequences and other control characters go.
class ZnOfficeMessage
{
public:
    static constexpr int maxLines = 3;
    static constexpr int maxLength = 300;

    // The lines that matter, joined by " / "; empty when the program said nothing of use.
    // workDirectory: the job's directory, whose paths are shortened even where they hold spaces.
    static QString fromOutput(const QByteArray& output, const QString& workDirectory);

private:
    static QString printable(const QString& line);
    static bool isNoise(const QString& line);
    static QString withoutPaths(const QString& line, const QList<QRegularExpression>& privatePaths);
    static QString withLastNames(const QString& line, const QRegularExpression& paths);
    static QString bounded(const QString& text);
};
