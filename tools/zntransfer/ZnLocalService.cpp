/*
 * Runs the conversion service as a child process and draws an address and a log from its two
 * output pipes. The order is start(), waitUntilServing(), and only then host() and port().
 * Standard output is read up to the announcement; once m_serving is set, whatever follows is
 * discarded. Standard error passes through readLog() to takeLogLine(), which emits the lines and
 * keeps the last for failure(). m_stopping marks an end that was asked for, so that onFinished()
 * emits ended() only for one that was not.
 */
#include "ZnLocalService.h"

#include "ZnConvdProgram.h"
#include "ZnRandomId.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFileInfo>
#include <QProcessEnvironment>
#include <QUrl>

namespace {

const QString secretVariable = QStringLiteral("ZNCONVD_SECRET_KEY");
const QByteArray announcement = QByteArrayLiteral("zn-convd: listening on ");
const QString logPrefix = QStringLiteral("zn-convd: ");
const QString warningPrefix = QStringLiteral("warning: ");
constexpr int startTimeoutMs = 10000;
constexpr int stopTimeoutMs = 5000;
constexpr int waitSliceMs = 100;
constexpr int maxLineBytes = 4096;

} // namespace

ZnLocalService::ZnLocalService(QObject* parent) : QObject(parent), m_process(this)
{
    connect(&m_process, &QProcess::readyReadStandardError, this, &ZnLocalService::readLog);
    // Nothing more is said on standard output; whatever comes must not fill the pipe.
    connect(&m_process, &QProcess::readyReadStandardOutput, this, [this] {
        // Before that the announcement must stay unread, since waitForAddress() looks for it in
        // the same buffer.
        if (m_serving)
            m_process.readAllStandardOutput();
    });
    connect(&m_process, qOverload<int, QProcess::ExitStatus>(&QProcess::finished), this, &ZnLocalService::onFinished);
}

ZnLocalService::~ZnLocalService()
{
    stop();
}

QString ZnLocalService::findProgram(QString* error)
{
    const QString configured = qEnvironmentVariable(programVariable.toLatin1().constData());
    // A variable that is set but names nothing runnable is an error; the program beside this one
    // is not tried instead.
    if (!configured.isEmpty()) {
        if (QFileInfo(configured).isFile() && QFileInfo(configured).isExecutable())
            return configured;
        *error = QStringLiteral("%1 names %2, which is no program that can be run").arg(programVariable, configured);
        return QString();
    }
    const QString beside = QDir(QCoreApplication::applicationDirPath()).filePath(ZnConvdProgram::fileName());
    if (QFileInfo(beside).isFile() && QFileInfo(beside).isExecutable())
        return beside;
    *error = QStringLiteral("the local conversion service is not installed: no %1 beside this program; "
                            "%2 may name it, or --server another service")
                 .arg(QDir::toNativeSeparators(beside), programVariable);
    return QString();
}

bool ZnLocalService::start(const QStringList& arguments, QString* error)
{
    const QString program = findProgram(error);
    if (program.isEmpty())
        return false;
    // Keys made for this run alone; the secret goes through the environment, which other
    // users cannot read, never on the command line.
    m_accessKey = QStringLiteral("zntransfer-") + ZnRandomId::make(QString());
    m_secretKey = ZnRandomId::make(QString()) + ZnRandomId::make(QString());
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    for (const QString& name : qAsConst(m_withheld))
        environment.remove(name);
    // Inserted after the withheld names are removed, so that none of them can take the new key
    // out, and any inherited value is replaced.
    environment.insert(secretVariable, m_secretKey);
    m_process.setProcessEnvironment(environment);
    // Standard input may be the document itself, fed through a pipe.
    m_process.setStandardInputFile(QProcess::nullDevice());
    // Port 0 lets the system pick a free port, which is why the address must be read from the
    // child's output afterwards.
    m_process.start(program, QStringList{QStringLiteral("--listen"), QStringLiteral("127.0.0.1:0"),
                                         QStringLiteral("--access-key"), m_accessKey}
                                 + arguments);
    if (!m_process.waitForStarted(startTimeoutMs)) {
        *error = QStringLiteral("cannot start %1: %2").arg(QDir::toNativeSeparators(program), m_process.errorString());
        return false;
    }
    return true;
}

bool ZnLocalService::waitUntilServing(const std::function<bool()>& stopped, QString* error)
{
    if (!waitForAddress(stopped, error)) {
        // m_serving is still false here, so this end is reported through error alone and not by
        // ended().
        stop();
        return false;
    }
    m_serving = true;
    return true;
}

bool ZnLocalService::waitForAddress(const std::function<bool()>& stopped, QString* error)
{
    const QDeadlineTimer deadline(startTimeoutMs);
    while (!m_process.canReadLine()) {
        // So much output without an end of line cannot be the announcement, and waiting on would
        // only fill the buffer.
        if (m_process.bytesAvailable() >= maxLineBytes) {
            *error = failure(QStringLiteral("said something else than where it listens"));
            return false;
        }
        if (m_process.state() == QProcess::NotRunning) {
            *error = failure(QStringLiteral("ended before it served"));
            return false;
        }
        if (deadline.hasExpired()) {
            *error = failure(QStringLiteral("did not say where it listens within %1 s").arg(startTimeoutMs / 1000));
            return false;
        }
        // Waiting in slices of 100 ms lets stopped() be asked several times a second, and
        // processEvents() delivers what may make it true.
        m_process.waitForReadyRead(waitSliceMs);
        QCoreApplication::processEvents();
        if (stopped()) {
            *error = QStringLiteral("interrupted while the local conversion service started");
            return false;
        }
    }
    if (!readAddress(m_process.readLine(maxLineBytes).trimmed())) {
        *error = failure(QStringLiteral("said something else than where it listens"));
        return false;
    }
    takeEarlyLog();
    return true;
}

// What the service wrote to its log before it announced itself, a warning among it, is in
// its pipe by now: taken at once, it comes before anything of the run.
void ZnLocalService::takeEarlyLog()
{
    // waitForReadyRead() watches the current read channel only, hence the switch; the 0 collects
    // what is there without waiting for more.
    m_process.setReadChannel(QProcess::StandardError);
    m_process.waitForReadyRead(0);
    m_process.setReadChannel(QProcess::StandardOutput);
    readLog();
}

// "zn-convd: listening on http://127.0.0.1:<port>", and no other address.
bool ZnLocalService::readAddress(const QByteArray& line)
{
    if (!line.startsWith(announcement))
        return false;
    const QUrl url(QString::fromLatin1(line.mid(announcement.size())), QUrl::StrictMode);
    // port() gives -1 when the address names none, so this refuses a missing port as well as 0.
    if (url.scheme() != QLatin1String("http") || url.host() != QLatin1String("127.0.0.1") || url.port() <= 0)
        return false;
    m_host = url.host();
    m_port = static_cast<quint16>(url.port());
    return true;
}

void ZnLocalService::stop()
{
    if (m_process.state() == QProcess::NotRunning)
        return;
    // Set before the child is told to end, because onFinished() can run inside waitForFinished().
    // It is not set back, so another run needs a new object.
    m_stopping = true;
#if defined(Q_OS_WIN)
    // A console program has no window to close: it is told the only way there is.
    m_process.kill();
#else
    m_process.terminate();
#endif
    // Blocks for up to 5 s after the request and up to 5 s more after the kill; the destructor
    // does too.
    if (!m_process.waitForFinished(stopTimeoutMs)) {
        m_process.kill();
        m_process.waitForFinished(stopTimeoutMs);
    }
}

// Whole lines only, each bounded: a line longer than that is cut into pieces.
void ZnLocalService::readLog()
{
    m_partialLine += m_process.readAllStandardError();
    int start = 0;
    for (;;) {
        const int end = m_partialLine.indexOf('\n', start);
        // A rest shorter than the bound stays in m_partialLine until more of it arrives.
        if (end < 0 && m_partialLine.size() - start < maxLineBytes)
            break;
        const int length = end < 0 ? maxLineBytes : qMin(end - start, maxLineBytes);
        takeLogLine(m_partialLine.mid(start, length));
        // The end of line is skipped only when the piece reaches it. A line of 5000 bytes gives a
        // piece of 4096, then one of 904, and the second step moves on by 905.
        start += end < 0 || end - start > maxLineBytes ? length : length + 1;
    }
    m_partialLine.remove(0, start);
}

void ZnLocalService::takeLogLine(const QByteArray& line)
{
    const QString text = QString::fromUtf8(line).trimmed();
    if (text.isEmpty())
        return;
    m_lastLogLine = text;
    emit logLine(text);
    // Only the program's prefix is cut: "zn-convd: warning: x" is emitted as "warning: x".
    if (text.startsWith(logPrefix + warningPrefix) && !m_stopping)
        emit warning(text.mid(logPrefix.size()));
}

void ZnLocalService::onFinished()
{
    // The last lines may still be in the pipe, and a last one without an end of line counts too;
    // they are taken first because they often hold the cause.
    readLog();
    if (!m_partialLine.isEmpty())
        takeLogLine(m_partialLine);
    m_partialLine.clear();
    if (!m_serving || m_stopping)
        return;
    m_serving = false;
    // The exit code means something only after a normal exit, so a crash is told without it.
    emit ended(m_process.exitStatus() == QProcess::CrashExit
                   ? QStringLiteral("the local conversion service ended unexpectedly: it was killed")
                   : QStringLiteral("the local conversion service ended unexpectedly with exit status %1")
                         .arg(m_process.exitCode()));
}

// Names the program and what it said last, which tells why more often than not.
QString ZnLocalService::failure(const QString& what)
{
    // Takes in what the log holds by now, so that the message can quote it; an unfinished line
    // serves when there is no whole one.
    readLog();
    const QString said = m_lastLogLine.isEmpty() ? QString::fromUtf8(m_partialLine).trimmed() : m_lastLogLine;
    // One arg() call fills all three places in a single pass, so a "%1" in what the service said
    // is not taken for a place to fill.
    return QStringLiteral("the local conversion service %1 %2%3")
        .arg(QDir::toNativeSeparators(m_process.program()), what,
             said.isEmpty() ? QStringLiteral(", saying nothing") : QStringLiteral("; it said: ") + said);
}
