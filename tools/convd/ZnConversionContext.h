#pragma once

#include <QString>

#include <functional>

// One conversion as a converter sees it: where the document is, what it is, what to make of
// it and where to put the result. Converters report progress in percent of the input read
// and look at the cancel test between steps.
struct ZnConversionContext
{
    QString inputPath;
    QString inputType;     // lower-case suffix the document was uploaded with: "txt", "md"
    QString outputFormat;  // lower-case target format: "html", "pdf"
    QString outputPath;
    QString workDirectory;  // private, empty directory the converter may use
    std::function<void(int)> reportProgress = [](int) {};
    std::function<bool()> isCancelled = [] { return false; };
};
