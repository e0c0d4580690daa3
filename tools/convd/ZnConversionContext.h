#pragma once

#include <QString>

#include <functional>

// One conversion as a converter sees it: where the document is, what it is, what to make of
// it and where to put the result. Converters report progress in percent of the input read,
// note what the job's log line should say (how the text was decoded), and look at the
// cancel test inside their loops.
struct ZnConversionContext
{
    QString inputPath;
    QString inputType;     // lower-case suffix the document was uploaded with: "txt", "md"
    QString outputFormat;  // lower-case target format: "html", "pdf"
    QString outputPath;
    QString workDirectory;  // private, empty directory the converter may use
    qint64 outputLimit = 0;  // the most bytes the result may take
    std::function<void(int)> reportProgress = [](int) {};
    std::function<void(const QString&)> note = [](const QString&) {};
    std::function<bool()> isCancelled = [] { return false; };
};
