#pragma once

#include "ZnProgressReport.h"

#include <zntransfer/ZnTransferTaskError.h>

#include <QString>
#include <QStringList>

#include <cstdio>

class QJsonObject;

// --json: one JSON object per line for every call of the module's observer and one at the
// end, so that a script can follow a run without reading its words:
//   {"event":"progress","progress":42,"phase":"uploading","bytes":4096,"total":10240}
//   {"event":"progress","progress":70,"phase":"downloading","bytes":2048,"total":6144,"total_estimated":true}
//   {"event":"error","category":12,"category_text":"conversion failed","code":"...","message":"...","text":"..."}
//   {"event":"cancel_finished"}
//   {"event":"refused","input":"a.xyz","status":5,"text":"the local service cannot convert ..."}
//   {"event":"skipped","input":"a.md","output":"out/a.pdf"}
//   {"event":"end","status":0,"outcome":"written","outputs":["/path/result.pdf"]}
//   {"event":"error","kind":"usage","message":"..."}   (alone: nothing was started)
// Progress carries the bytes of its phase: of the upload, the inputs' bytes sent of their
// size; while converting, the whole upload; of the download, the bytes received and the
// total they point to (estimated; left out until known).
// When documents run as tasks side by side, or with --keep-going, the events of each task
// carry its "input", as named on the command line. A document refused before anything is
// sent, or left out because its output exists, has an event of its own.
// and with -v, for each request and each job of the local service:
//   {"event":"request","method":"POST","path":"/api/v5/...","status":200,"ms":12}
//   {"event":"service_log","line":"job J... md to pdf: done in 80 ms"}
class ZnJsonEvents
{
public:
    // stream null: no events.
    explicit ZnJsonEvents(std::FILE* stream) : m_stream(stream) {}

    // input empty: the run's one task.
    void progress(int percent, const QString& phase, const ZnProgressReport::Figures& bytes, const QString& input);
    void error(ZnTransferTaskError category, const QString& categoryText, const QString& code,
               const QString& message, const QString& text, const QString& input);
    void cancelFinished(const QString& input);
    // status: the exit status this refusal alone would end the run with.
    void refused(const QString& input, int status, const QString& text);
    void skipped(const QString& input, const QString& output);
    // outcome: "written", "kept by the service", "skipped", "refused", "failed", "cancelled",
    // "timed out".
    // status 0: no reply came.
    void request(const QString& method, const QString& path, int status, qint64 milliseconds);
    void serviceLog(const QString& line);
    void end(int status, const QString& outcome, const QStringList& outputs, const QString& reason);
    void usageError(const QString& message);

private:
    void write(QJsonObject object, const QString& input = QString());

    std::FILE* m_stream;
};
