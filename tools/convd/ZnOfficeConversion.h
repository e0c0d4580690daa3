#pragma once

#include "ZnConversionOutcome.h"

#include <QString>

struct ZnConversionContext;

// Office formats, converted by an office suite run headless as a separate process. The
// process gets an argument list, never a shell, and sees only a private copy of the document
// under a name the service made: nothing a client chose reaches its command line except the
// target format, which the converter has checked to be a plain lower-case word. Each
// conversion has a profile of its own, so several run at once; the program and all it
// starts run as one process group, ended as a whole on the time limit or a cancel.
class ZnOfficeConversion
{
public:
    // program empty: "soffice" or "libreoffice" from PATH, when one is there.
    ZnOfficeConversion(const QString& program, int timeoutSeconds);

    bool available() const;
    static bool handles(const QString& inputType, const QString& outputFormat);
    // The pairs handles() accepts, in one line for people to read.
    static QString describe();
    ZnConversionOutcome convert(const ZnConversionContext& context) const;

private:
    static QString findProgram();
    static QStringList arguments(const ZnConversionContext& context, const QString& document,
                                 const QString& outputDirectory);
    ZnConversionOutcome run(const ZnConversionContext& context, const QStringList& arguments) const;
    static ZnConversionOutcome takeResult(const QString& result, const ZnConversionContext& context);

    QString m_program;
    int m_timeoutSeconds;
};
