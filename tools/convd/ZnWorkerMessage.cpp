/*
 * Turns a conversion's progress, notes and outcome into single lines of JSON and back. The writers
 * share line() for the framing; read() takes one line, hands progress and notes to the context,
 * and returns a value only for an outcome, so its caller can go on feeding it lines until one
 * comes.
 */
#include "ZnWorkerMessage.h"

#include "ZnConversionContext.h"

#include <QJsonDocument>
#include <QJsonObject>

namespace {

constexpr int maxTextLength = 512;

QByteArray line(const QJsonObject& object)
{
    // Compact JSON escapes a line break inside a string, so the one appended here is the only one
    // and ends the message.
    return QJsonDocument(object).toJson(QJsonDocument::Compact) + '\n';
}

} // namespace

QByteArray ZnWorkerMessage::progress(int percent)
{
    return line({{QStringLiteral("progress"), percent}});
}

QByteArray ZnWorkerMessage::note(const QString& text)
{
    return line({{QStringLiteral("note"), text}});
}

QByteArray ZnWorkerMessage::outcome(const ZnConversionOutcome& outcome)
{
    if (outcome.succeeded)
        return line({{QStringLiteral("outcome"), QStringLiteral("done")}});
    return line({{QStringLiteral("outcome"), QStringLiteral("failed")},
                 {QStringLiteral("code"), outcome.errorCode},
                 {QStringLiteral("message"), outcome.message}});
}

std::optional<ZnConversionOutcome> ZnWorkerMessage::read(const QByteArray& line, const ZnConversionContext& context)
{
    // A line that is no JSON object gives an empty object, which matches no branch and is ignored.
    const QJsonObject message = QJsonDocument::fromJson(line).object();
    if (message.contains(QStringLiteral("progress"))) {
        // 250 becomes 99, and -5 or a text becomes 0: 100 is never reported from here.
        context.reportProgress(qBound(0, message.value(QStringLiteral("progress")).toInt(), 99));
    } else if (message.contains(QStringLiteral("note"))) {
        context.note(message.value(QStringLiteral("note")).toString().left(maxTextLength));
    } else if (message.value(QStringLiteral("outcome")).toString() == QLatin1String("done")) {
        return ZnConversionOutcome::success();
    } else if (message.value(QStringLiteral("outcome")).toString() == QLatin1String("failed")) {
        const QString code = message.value(QStringLiteral("code")).toString().left(32);
        return ZnConversionOutcome::failure(code.isEmpty() ? QStringLiteral("conversion_failed") : code,
                                            message.value(QStringLiteral("message")).toString().left(maxTextLength));
    }
    return std::nullopt;
}
