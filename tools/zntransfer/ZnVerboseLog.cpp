#include "ZnVerboseLog.h"

#include "ZnJsonEvents.h"
#include "ZnProgressReport.h"

#include <QLoggingCategory>
#include <QMutexLocker>
#include <QRegularExpression>

#include <cstdio>
#include <cstring>

namespace {

const char* const requestCategory = "zntransfer.requests";
const QString serviceLogPrefix = QStringLiteral("zn-convd: ");

} // namespace

QMutex ZnVerboseLog::s_mutex;
ZnVerboseLog* ZnVerboseLog::s_active = nullptr;

ZnVerboseLog::ZnVerboseLog(ZnProgressReport* progress, ZnJsonEvents* events, bool json, QObject* parent)
    : QObject(parent), m_progress(progress), m_events(events), m_json(json)
{
    QMutexLocker lock(&s_mutex);
    s_active = this;
    m_previousHandler = qInstallMessageHandler(handleMessage);
    QLoggingCategory::setFilterRules(QStringLiteral("%1.info=true").arg(QLatin1String(requestCategory)));
}

ZnVerboseLog::~ZnVerboseLog()
{
    QLoggingCategory::setFilterRules(QString());
    QMutexLocker lock(&s_mutex);
    qInstallMessageHandler(m_previousHandler);
    s_active = nullptr;
}

void ZnVerboseLog::showServiceLine(const QString& line)
{
    if (!line.startsWith(serviceLogPrefix + QStringLiteral("job ")))
        return;
    if (m_json)
        m_events->serviceLog(line.mid(serviceLogPrefix.size()));
    else
        print(line);
}

// Any thread. The line goes to the log's own thread; everything else to the handler before.
void ZnVerboseLog::handleMessage(QtMsgType type, const QMessageLogContext& context, const QString& message)
{
    QtMessageHandler previous = nullptr;
    {
        QMutexLocker lock(&s_mutex);
        ZnVerboseLog* const log = s_active;
        if (!log)
            return;
        if (context.category && std::strcmp(context.category, requestCategory) == 0) {
            QMetaObject::invokeMethod(log, [log, message] { log->showRequest(message); }, Qt::QueuedConnection);
            return;
        }
        previous = log->m_previousHandler;
    }
    if (previous)
        previous(type, context, message);
}

// "METHOD /path STATUS MS ms", as the module writes it; anything else is shown as it is.
void ZnVerboseLog::showRequest(const QString& line)
{
    if (!m_json)
        return print(QStringLiteral("zntransfer: ") + line);
    static const QRegularExpression shape(QStringLiteral("^(\\S+) (\\S+) (\\d+) (\\d+) ms$"));
    const QRegularExpressionMatch match = shape.match(line);
    // An event is read by scripts: a line of another shape would only mislead them.
    if (match.hasMatch())
        m_events->request(match.captured(1), match.captured(2), match.captured(3).toInt(), match.captured(4).toLongLong());
}

void ZnVerboseLog::print(const QString& line)
{
    m_progress->end();
    std::fprintf(stderr, "%s\n", qUtf8Printable(line));
    std::fflush(stderr);
}
