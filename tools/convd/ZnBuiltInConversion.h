#pragma once

#include "ZnConversionOutcome.h"

#include <QString>
#include <QStringList>

#include "ZnServiceSettings.h"

class ZnConversionProcess;
struct ZnConversionContext;

// The service's own converters, run on a document in a child process of their own (see
// ZnConversionWorker) in the sandbox where there is one: a document that makes a parser or
// the text layout run for ever, or take all memory, costs a bounded child, killed at the
// time limit or on a cancel, never the service. Conversions run side by side, each with its
// own process, none waiting for another.
class ZnBuiltInConversion
{
public:
    explicit ZnBuiltInConversion(const ZnServiceSettings& settings);

    ZnConversionOutcome convert(const ZnConversionContext& context) const;

private:
    static QString findWorker(const QString& configured);
    QStringList command(const ZnConversionContext& context, const QString& result) const;
    ZnConversionOutcome run(const ZnConversionContext& context, const QStringList& command) const;
    static ZnConversionOutcome endedWithoutOutcome(const ZnConversionProcess& process);
    static ZnConversionOutcome takeResult(const QString& result, const ZnConversionContext& context);

    QString m_worker;
    int m_timeoutSeconds;
    qint64 m_memoryBytes;
    ZnServiceSettings::Sandbox m_sandbox;
};
