#pragma once

#include <gtest/gtest.h>

#include <QByteArray>
#include <QDir>
#include <QJsonDocument>
#include <QJsonObject>
#include <QList>
#include <QProcess>
#include <QStringList>

#include <string>

// A run of one of this build's programs, as the tests of the tools see it.

namespace zntest {

struct CliRun
{
    bool finished = false;
    QProcess::ExitStatus exitStatus = QProcess::CrashExit;
    int exitCode = -1;  // -1 unless the program exited by itself
    qint64 elapsedMs = 0;  // for the runs that time themselves
    QByteArray out;
    QByteArray err;
};

// What a directory holds, hidden entries included: what a run left in the temporary
// directory it was given, which is nothing once it has ended.
inline QStringList entriesIn(const QString& directory)
{
    return QDir(directory).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden);
}

// Waits at most timeoutMs for the process to end, and takes what it printed.
inline CliRun finishRun(QProcess& process, int timeoutMs)
{
    CliRun run;
    run.finished = process.state() == QProcess::NotRunning || process.waitForFinished(timeoutMs);
    run.exitStatus = process.exitStatus();
    run.exitCode = run.finished && run.exitStatus == QProcess::NormalExit ? process.exitCode() : -1;
    run.out = process.readAllStandardOutput();
    run.err = process.readAllStandardError();
    return run;
}

// For an assertion's message.
inline std::string describe(const CliRun& run)
{
    std::string text = "exit " + std::to_string(run.exitCode);
    if (!run.out.isEmpty())
        text += ", stdout: " + run.out.left(2000).toStdString();
    return text + ", stderr: " + run.err.toStdString();
}

// The JSON objects of a --json run, a line each. allParsed tells whether every line was one;
// without it, a line that is not fails the test.
inline QList<QJsonObject> jsonLines(const QByteArray& text, bool* allParsed = nullptr)
{
    QList<QJsonObject> objects;
    if (allParsed)
        *allParsed = true;
    for (const QByteArray& line : text.split('\n')) {
        if (line.isEmpty())
            continue;
        QJsonParseError error;
        const QJsonDocument document = QJsonDocument::fromJson(line, &error);
        const bool parsed = error.error == QJsonParseError::NoError && document.isObject();
        if (allParsed)
            *allParsed = *allParsed && parsed;
        else
            EXPECT_TRUE(parsed) << line.toStdString();
        objects.append(document.object());
    }
    return objects;
}

} // namespace zntest
