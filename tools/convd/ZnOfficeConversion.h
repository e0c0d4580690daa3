#pragma once

#include "ZnConversionOutcome.h"

#include <QDeadlineTimer>
#include <QString>
#include <QStringList>

#include "ZnServiceSettings.h"

struct ZnConversionContext;

// Office formats, the pairs ZnOfficeFormats lists, converted by an office suite run headless
// as a separate process. The process gets an argument list, never a shell, and sees only a
// private copy of the document under a name the service made: nothing a client chose
// reaches its command line but the target format, one of the table's. Each
// conversion has a profile of its own, so several run at once; the program and all it
// starts run as one process group in the sandbox, bounded in memory and processor time and
// ended as a whole on the time limit or a cancel. A suite that dies of a signal (it aborts
// now and then when several start at once) is tried once more in a fresh profile.
class ZnOfficeConversion
{
public:
    // No office program in the settings: "soffice" or "libreoffice" from PATH, when one is there.
    explicit ZnOfficeConversion(const ZnServiceSettings& settings);

    bool available() const;
    ZnConversionOutcome convert(const ZnConversionContext& context) const;

private:
    struct Attempt
    {
        ZnConversionOutcome outcome;
        bool diedOfSignal = false;
    };

    QString refusal() const;
    ZnConversionOutcome run(const ZnConversionContext& context, const QString& importFilter, const QString& document,
                            const QString& outputDirectory) const;
    Attempt attempt(const ZnConversionContext& context, const QStringList& arguments,
                    const QDeadlineTimer& deadline) const;
    QStringList command(const ZnConversionContext& context, const QStringList& arguments) const;
    static QStringList arguments(const QString& profile, const QString& importFilter, const QString& exportTarget,
                                 const QString& document, const QString& outputDirectory);
    static ZnConversionOutcome takeResult(const QString& result, const ZnConversionContext& context);

    QString m_program;
    int m_timeoutSeconds;
    qint64 m_memoryBytes;
    ZnServiceSettings::Sandbox m_sandbox;
};
