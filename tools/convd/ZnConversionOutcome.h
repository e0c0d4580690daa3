#pragma once

#include <QString>

// How a conversion ended. A failure carries the error code and the message that the job
// query reports to the client.
struct ZnConversionOutcome
{
    bool succeeded = false;
    QString errorCode;
    QString message;

    static ZnConversionOutcome success() { return {true, QString(), QString()}; }
    static ZnConversionOutcome failure(const QString& code, const QString& message)
    {
        return {false, code, message};
    }
    static ZnConversionOutcome cancelled()
    {
        return failure(QStringLiteral("cancelled"), QStringLiteral("the job was cancelled"));
    }
    static ZnConversionOutcome unreadableInput()
    {
        return failure(QStringLiteral("io_error"), QStringLiteral("the document cannot be read"));
    }
    static ZnConversionOutcome unwritableOutput()
    {
        return failure(QStringLiteral("io_error"), QStringLiteral("the result cannot be written"));
    }
    static ZnConversionOutcome outputTooLarge(qint64 limit)
    {
        return failure(QStringLiteral("too_large"),
                       QStringLiteral("the result would be larger than the %1 bytes allowed for it").arg(limit));
    }
};
