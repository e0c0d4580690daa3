#pragma once

#include <QStringList>

// The child side of a built-in conversion: zn-convd started with --convert-one converts one
// document in a process of its own and ends, telling the service how it went on its
// standard output (see ZnWorkerMessage). It shares nothing with the service but the two
// files: it lays text out with its own QGuiApplication, so one document's layout never
// waits for another's.
class ZnConversionWorker
{
public:
    static QString modeOption() { return QStringLiteral("--convert-one"); }
    // The arguments that make zn-convd convert one document: the input, its type, the
    // target format, the result's path and the most bytes it may take.
    static QStringList arguments(const QString& inputPath, const QString& inputType, const QString& outputFormat,
                                 const QString& outputPath, qint64 outputLimit);

    // Whether the program was started as a worker; looked at before any application object
    // exists, as the worker makes its own.
    static bool isWorkerCall(int argc, char** argv);
    // Converts as the program's arguments say; the program's exit status. Only a layout
    // gets Qt's GUI, which takes the worker a while to start.
    static int main(int argc, char** argv);

private:
    static int run(const QStringList& programArguments);
};
