#pragma once

#include "ZnConversionOutcome.h"

#include <QByteArray>
#include <QString>

#include <optional>

struct ZnConversionContext;

// What a conversion's child tells the service on its standard output, a JSON object a line:
// progress, notes for the job's log line and, last, the outcome. The child has read an
// untrusted document, so the service reads its lines as untrusted too: bounded in length,
// and worth no more than a job's own progress and messages.
class ZnWorkerMessage
{
public:
    static constexpr qint64 maxLineBytes = 4096;

    static QByteArray progress(int percent);
    static QByteArray note(const QString& text);
    static QByteArray outcome(const ZnConversionOutcome& outcome);

    // Passes progress and notes on to the context; the outcome when the line holds one.
    static std::optional<ZnConversionOutcome> read(const QByteArray& line, const ZnConversionContext& context);
};
