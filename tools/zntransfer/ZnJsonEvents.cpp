/*
 * Turns what happens in a run into JSON objects, one to a line. Each public method builds its
 * object under an "event" name and passes it to write(), which adds the input where one is given
 * and does the output. Without a stream the objects are still built, but write() drops them. The
 * stream belongs to the caller and is not closed here.
 */
#include "ZnJsonEvents.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

void ZnJsonEvents::progress(int percent, const QString& phase, const ZnProgressReport::Figures& bytes,
                            const QString& input)
{
    QJsonObject object{{QStringLiteral("event"), QStringLiteral("progress")},
                       {QStringLiteral("progress"), percent},
                       {QStringLiteral("phase"), phase},
                       {QStringLiteral("bytes"), bytes.done}};
    // A negative total means that it is not known, and the field is left out rather than written
    // as a negative number; a total of 0 is written.
    if (bytes.total >= 0)
        object.insert(QStringLiteral("total"), bytes.total);
    if (bytes.total >= 0 && bytes.estimated)
        object.insert(QStringLiteral("total_estimated"), true);
    write(object, input);
}

void ZnJsonEvents::error(ZnTransferTaskError category, const QString& categoryText, const QString& code,
                         const QString& message, const QString& text, const QString& input)
{
    write({{QStringLiteral("event"), QStringLiteral("error")},
           {QStringLiteral("category"), static_cast<int>(category)},
           {QStringLiteral("category_text"), categoryText},
           {QStringLiteral("code"), code},
           {QStringLiteral("message"), message},
           {QStringLiteral("text"), text}},
          input);
}

void ZnJsonEvents::cancelFinished(const QString& input)
{
    write({{QStringLiteral("event"), QStringLiteral("cancel_finished")}}, input);
}

void ZnJsonEvents::refused(const QString& input, int status, const QString& text)
{
    write({{QStringLiteral("event"), QStringLiteral("refused")},
           {QStringLiteral("status"), status},
           {QStringLiteral("text"), text}},
          input);
}

void ZnJsonEvents::skipped(const QString& input, const QString& output)
{
    write({{QStringLiteral("event"), QStringLiteral("skipped")}, {QStringLiteral("output"), output}}, input);
}

void ZnJsonEvents::request(const QString& method, const QString& path, int status, qint64 milliseconds)
{
    write({{QStringLiteral("event"), QStringLiteral("request")},
           {QStringLiteral("method"), method},
           {QStringLiteral("path"), path},
           {QStringLiteral("status"), status},
           {QStringLiteral("ms"), milliseconds}});
}

void ZnJsonEvents::serviceLog(const QString& line)
{
    write({{QStringLiteral("event"), QStringLiteral("service_log")}, {QStringLiteral("line"), line}});
}

void ZnJsonEvents::end(int status, const QString& outcome, const QStringList& outputs, const QString& reason)
{
    QJsonObject object{{QStringLiteral("event"), QStringLiteral("end")},
                       {QStringLiteral("status"), status},
                       {QStringLiteral("outcome"), outcome},
                       {QStringLiteral("outputs"), QJsonArray::fromStringList(outputs)}};
    // The outputs are an array even when there are none, but the reason appears only when there is
    // one.
    if (!reason.isEmpty())
        object.insert(QStringLiteral("reason"), reason);
    write(object);
}

// Shares the event name "error" with error(); a reader tells them apart by "kind", which only this
// one has.
void ZnJsonEvents::usageError(const QString& message)
{
    write({{QStringLiteral("event"), QStringLiteral("error")},
           {QStringLiteral("kind"), QStringLiteral("usage")},
           {QStringLiteral("message"), message}});
}

void ZnJsonEvents::write(QJsonObject object, const QString& input)
{
    if (!m_stream)
        return;
    // The object was taken by value, so the input goes into this call's own copy.
    if (!input.isEmpty())
        object.insert(QStringLiteral("input"), input);
    // Compact output has no line breaks, and those within strings are escaped, so an object fills
    // exactly one line.
    std::fprintf(m_stream, "%s\n", QJsonDocument(object).toJson(QJsonDocument::Compact).constData());
    // Standard I/O may buffer a pipe or a file; without the flush a reader would get the events
    // late.
    std::fflush(m_stream);
}
