#pragma once

#include <QString>
#include <QStringList>

// Which pairs of formats the conversion service converts: its own converters, any format
// into itself and, where an office suite is installed, the pairs ZnOfficeFormats lists.
// The service picks its converters from this table and zntransfer checks its inputs and
// writes its help from it, so that the two cannot disagree.
class ZnConversionTable
{
public:
    // The service's own converters, each run by the service's worker process.
    enum class BuiltIn { None, Copy, TextToHtml, TextToPdf, MarkdownToHtml, MarkdownToPdf, HtmlToPdf, CsvToJson };

    explicit ZnConversionTable(bool officeSuiteInstalled);

    // "soffice" or "libreoffice" from PATH; empty when neither is installed.
    static QString findOfficeProgram();
    // The format travels to the office suite's command line, so it must be a plain word.
    static bool isFormatName(const QString& text);
    static BuiltIn builtIn(const QString& inputType, const QString& outputFormat);
    bool handlesByOffice(const QString& inputType, const QString& outputFormat) const;

    // Whether there is a way for this pair, rather than refusing it as unsupported.
    bool knows(const QString& inputType, const QString& outputFormat) const;
    // Every format named by a conversion it has, sorted.
    QStringList formats() const;
    // What the service converts, a line each, for people to read.
    QStringList describe() const;

private:
    bool m_office;
};
