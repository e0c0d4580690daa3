#pragma once

#include <zntransfer/ZnTransferTaskError.h>

#include <QString>
#include <QStringList>

#include <cstdio>

class QJsonObject;

// --json: one JSON object per line for every call of the module's observer and one at the
// end, so that a script can follow a run without reading its words:
//   {"event":"progress","progress":42,"phase":"converting"}
//   {"event":"error","category":12,"category_text":"conversion failed","code":"...","message":"...","text":"..."}
//   {"event":"cancel_finished"}
//   {"event":"end","status":0,"outcome":"written","outputs":["/path/result.pdf"]}
// and with -v, for each request and each job of the local service:
//   {"event":"request","method":"POST","path":"/v5/...","status":200,"ms":12}
//   {"event":"service_log","line":"job J... md to pdf: done in 80 ms"}
// When documents run as tasks side by side, the events of each task carry its "input", as
// named on the command line.
class ZnJsonEvents
{
public:
    // stream null: no events.
    explicit ZnJsonEvents(std::FILE* stream) : m_stream(stream) {}

    // input empty: the run's one task.
    void progress(int percent, const QString& phase, const QString& input);
    void error(ZnTransferTaskError category, const QString& categoryText, const QString& code,
               const QString& message, const QString& text, const QString& input);
    void cancelFinished(const QString& input);
    // status 0: no reply came.
    void request(const QString& method, const QString& path, int status, qint64 milliseconds);
    void serviceLog(const QString& line);
    // outcome: "written", "kept by the service", "failed", "cancelled", "timed out".
    void end(int status, const QString& outcome, const QStringList& outputs, const QString& reason);

private:
    void write(QJsonObject object, const QString& input = QString());

    std::FILE* m_stream;
};
