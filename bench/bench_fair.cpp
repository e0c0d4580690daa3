// Measures like against like, in one run, alternating the two sides of each comparison and
// reporting the median with the lowest and highest figure in brackets:
//
// 1. The network client beside curl on the same requests into the same destination: 256 MiB
//    as 52 ranges of 5 MiB on one connection, each side writing them into a file of the same
//    file system, and the same bytes as 64 POSTs of 4 MiB, each side reading its block from
//    the same files; HTTP and HTTPS, against a fast loopback server of the benchmark's own.
//    Each side is timed from its connection being open to the end of its last transfer, the
//    pauses between its transfers included; the two take turns at going first, three times
//    the turns of the other sections.
// 2. A 512 MiB identity task through `zntransfer` against a separate zn-convd, beside its
//    lower bound measured in the same turn: `md5sum` of the document, curl up and down (down
//    into a file, the output's write) and a `cp` of the document for the service's stored
//    copy. The task and the bound take turns at going first, and each step starts with the
//    machine's memory at rest.
// 3. 64 documents of 100 KiB through `zntransfer --jobs 8` and through one task (--jobs 1),
//    zn-convd behind a relay that holds every piece of data back 25 ms each way.
//
//   bench_fair [--turns N] [--task-mib N] [--only client|task|many]
//   defaults: 7 turns, 512 MiB, every section

#include "BlobServer.h"
#include "ClientBench.h"
#include "LatencyRelay.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QSysInfo>
#include <QTemporaryDir>
#include <QThread>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <vector>

namespace {

constexpr qint64 mebibyte = 1024 * 1024;
constexpr qint64 clientBytes = 256 * mebibyte;
constexpr int uploadBlock = 4 * mebibyte;
constexpr int downloadRange = 5 * mebibyte;
constexpr int smallDocuments = 64;
constexpr qint64 smallDocumentBytes = 100 * 1024;
constexpr int oneWayDelayMs = 25;
constexpr int processTimeoutMs = 600000;
const QString accessKey = QStringLiteral("bench");
const QString secretKey = QStringLiteral("bench-secret");
const QString caFile = QStringLiteral(ZN_BENCH_CA_FILE);
const QString certificateFile = QStringLiteral(ZN_BENCH_CERT_FILE);
const QString keyFile = QStringLiteral(ZN_BENCH_KEY_FILE);

void writeRandomFile(const QString& path, qint64 size)
{
    QFile file(path);
    file.open(QIODevice::WriteOnly);
    QByteArray block(static_cast<int>(qMin(size, mebibyte)), Qt::Uninitialized);
    for (qint64 written = 0; written < size; written += block.size()) {
        QRandomGenerator::global()->fillRange(reinterpret_cast<quint32*>(block.data()), block.size() / 4);
        file.write(block.constData(), qMin<qint64>(block.size(), size - written));
    }
}

QByteArray readFile(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// The figures of one side of a comparison, a turn each; a failed turn spoils the series.
class Series
{
public:
    void add(bool ok, double seconds)
    {
        m_ok = m_ok && ok;
        m_seconds.push_back(seconds);
    }
    bool ok() const { return m_ok && !m_seconds.empty(); }
    double median() const { return quantile(0.5); }
    double lowest() const { return quantile(0); }
    double highest() const { return quantile(1); }

private:
    double quantile(double share) const
    {
        if (m_seconds.empty())
            return 0;
        std::vector<double> sorted = m_seconds;
        std::sort(sorted.begin(), sorted.end());
        const double position = share * double(sorted.size() - 1);
        const size_t below = static_cast<size_t>(position);
        const size_t above = std::min(below + 1, sorted.size() - 1);
        return sorted[below] + (sorted[above] - sorted[below]) * (position - double(below));
    }

    std::vector<double> m_seconds;
    bool m_ok = true;
};

// The ratio of two sides turn by turn: how many times as long `slower` took as `faster`.
Series ratios(const std::vector<double>& numerators, const std::vector<double>& denominators)
{
    Series series;
    for (size_t i = 0; i < numerators.size() && i < denominators.size(); ++i)
        series.add(denominators[i] > 0, numerators[i] / denominators[i]);
    return series;
}

QString figure(const Series& series, const char* format = "%.3f")
{
    if (!series.ok())
        return QStringLiteral("failed");
    const auto text = [format](double value) { return QString::asprintf(format, value); };
    return QStringLiteral("%1 (%2–%3)").arg(text(series.median()), text(series.lowest()), text(series.highest()));
}

struct Timed
{
    bool ok = false;
    double seconds = 0;
};

// A program's wall time from its start to its end.
Timed runProgram(const QString& program, const QStringList& arguments, const QString& standardOutput = QString(),
                 const QProcessEnvironment& environment = QProcessEnvironment::systemEnvironment())
{
    QProcess process;
    process.setProcessEnvironment(environment);
    if (!standardOutput.isEmpty())
        process.setStandardOutputFile(standardOutput, QIODevice::Truncate);
    QElapsedTimer clock;
    clock.start();
    process.start(program, arguments);
    const bool ended = process.waitForFinished(processTimeoutMs);
    Timed timed;
    timed.seconds = clock.nsecsElapsed() / 1e9;
    timed.ok = ended && process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
    if (!timed.ok)
        std::fprintf(stderr, "bench_fair: %s failed: %s\n", qUtf8Printable(program),
                     process.readAllStandardError().left(400).constData());
    return timed;
}

// The transfers as segments of one curl invocation, each reporting writeOut on its end.
QStringList curlArguments(const QList<QStringList>& transfers, const QString& writeOut)
{
    QStringList arguments;
    for (const QStringList& transfer : transfers) {
        if (!arguments.isEmpty())
            arguments << QStringLiteral("--next");
        arguments << QStringLiteral("-sSf") << QStringLiteral("--cacert") << caFile << QStringLiteral("-H")
                  << QStringLiteral("Expect:") << QStringLiteral("-w") << writeOut << transfer;
    }
    return arguments;
}

// curl's own time for its transfers, summed from its report after each (on standard error,
// so that standard output can take the bytes): its process start is not held against it.
// Each transfer is a segment of one invocation, so all go on one connection.
Timed runCurl(const QList<QStringList>& transfers, const QString& standardOutput = QString())
{
    const QStringList arguments = curlArguments(transfers, QStringLiteral("%{stderr}%{time_total}\\n"));
    QProcess curl;
    if (!standardOutput.isEmpty())
        curl.setStandardOutputFile(standardOutput, QIODevice::Truncate);
    curl.start(QStringLiteral("curl"), arguments);
    const bool ended = curl.waitForFinished(processTimeoutMs) && curl.exitCode() == 0;
    Timed timed;
    int reports = 0;
    for (const QByteArray& line : curl.readAllStandardError().split('\n')) {
        bool number = false;
        const double seconds = line.trimmed().toDouble(&number);
        if (number) {
            timed.seconds += seconds;
            ++reports;
        }
    }
    timed.ok = ended && reports == transfers.size();
    return timed;
}

// --- 1. the network client beside curl -----------------------------------------------------------

// What curl reports at the end of each transfer: when its connection was ready and when the
// transfer ended, in seconds from the transfer's start.
struct CurlReport
{
    double arrival = 0;  // when the bench read the report, in seconds from curl's start
    double connected = 0;
    double total = 0;
};

QList<CurlReport> curlReports(QProcess& curl, const QElapsedTimer& clock)
{
    QList<CurlReport> reports;
    QByteArray pending;
    while (curl.waitForReadyRead(processTimeoutMs)) {
        const double arrival = clock.nsecsElapsed() / 1e9;
        pending += curl.readAll();
        for (int end = pending.indexOf('\n'); end >= 0; end = pending.indexOf('\n')) {
            const QList<QByteArray> fields = pending.left(end).trimmed().split(' ');
            pending.remove(0, end + 1);
            if (fields.size() != 3)
                continue;
            // Over plain HTTP the TLS handshake's time is 0: the TCP connection is what is ready.
            const double connected = qMax(fields.at(0).toDouble(), fields.at(1).toDouble());
            reports.append({arrival, connected, fields.at(2).toDouble()});
        }
    }
    return reports;
}

// curl's time for a run of transfers, and what its transfers alone took: the sum of its own
// report of each.
struct CurlTimed
{
    bool ok = false;
    double seconds = 0;
    double transferSeconds = 0;
};

// curl timed as the client is: from its connection being ready to the end of its last
// transfer, one after another on that connection. The pauses between its transfers count, as
// the client's between its requests do; its process start and its connection's set-up do not,
// as the client's connection is open before its turn. The time of the first transfer's start
// is when its report came in less its own length.
CurlTimed runCurlOnOpenConnection(const QList<QStringList>& transfers, const QString& standardOutput = QString())
{
    const QStringList arguments =
        curlArguments(transfers, QStringLiteral("%{stderr}%{time_connect} %{time_appconnect} %{time_total}\\n"));
    QProcess curl;
    curl.setReadChannel(QProcess::StandardError);
    if (!standardOutput.isEmpty())
        curl.setStandardOutputFile(standardOutput, QIODevice::Truncate);
    QElapsedTimer clock;
    clock.start();
    curl.start(QStringLiteral("curl"), arguments);
    const QList<CurlReport> reports = curlReports(curl, clock);
    // The reports end when curl does, unless it hangs.
    const bool ended = (curl.state() == QProcess::NotRunning || curl.waitForFinished(processTimeoutMs))
                       && curl.exitStatus() == QProcess::NormalExit && curl.exitCode() == 0;
    CurlTimed timed;
    timed.ok = ended && reports.size() == transfers.size();
    if (!timed.ok)
        return timed;
    const CurlReport& first = reports.first();
    timed.seconds = reports.last().arrival - (first.arrival - first.total + first.connected);
    for (const CurlReport& report : reports)
        timed.transferSeconds += report.total;
    timed.transferSeconds -= first.connected;
    return timed;
}

struct ClientFiles
{
    QString document;      // what the server serves
    QStringList blocks;    // the same bytes in blocks of 4 MiB, one file each
    QString destination;   // where either side writes what it downloads
};

ClientFiles makeClientFiles(const QTemporaryDir& directory)
{
    ClientFiles files;
    files.document = directory.filePath(QStringLiteral("client-document"));
    files.destination = directory.filePath(QStringLiteral("client-download"));
    writeRandomFile(files.document, clientBytes);
    QFile document(files.document);
    document.open(QIODevice::ReadOnly);
    for (int i = 0; !document.atEnd(); ++i) {
        files.blocks.append(directory.filePath(QStringLiteral("client-block-%1").arg(i)));
        QFile block(files.blocks.last());
        block.open(QIODevice::WriteOnly);
        block.write(document.read(uploadBlock));
    }
    return files;
}

QList<QStringList> curlUploads(const ClientFiles& files, const QString& url)
{
    QList<QStringList> transfers;
    for (const QString& block : files.blocks)
        transfers.append({QStringLiteral("-X"), QStringLiteral("POST"), QStringLiteral("-T"), block,
                          QStringLiteral("-o"), QStringLiteral("/dev/null"), url});
    return transfers;
}

QList<QStringList> curlRanges(const QString& url)
{
    QList<QStringList> transfers;
    for (qint64 first = 0; first < clientBytes; first += downloadRange) {
        const qint64 last = qMin(clientBytes, first + downloadRange) - 1;
        transfers.append({QStringLiteral("-r"), QStringLiteral("%1-%2").arg(first).arg(last), url});
    }
    return transfers;
}

bool sameBytes(const QString& path, const QByteArray& expected)
{
    return readFile(path) == expected;
}

void printClientRow(const char* what, const Series& client, const Series& curl, const Series& curlTransfers,
                    const Series& speed)
{
    std::printf("  %-30s %-26s %-26s %-26s %s\n", what, qUtf8Printable(figure(client)), qUtf8Printable(figure(curl)),
                qUtf8Printable(figure(curlTransfers)), qUtf8Printable(figure(speed, "%.2f×")));
}

// One side's figures for one row: its series and its time turn by turn.
struct Side
{
    Series series;
    std::vector<double> seconds;

    void add(bool ok, double turnSeconds)
    {
        series.add(ok, turnSeconds);
        seconds.push_back(turnSeconds);
    }
};

// The two sides take turns at going first, so that neither always meets the page cache and
// the memory the other has just freed.
void inTurn(int turn, const std::function<void()>& ours, const std::function<void()>& reference)
{
    if (turn % 2 == 0) {
        ours();
        reference();
    } else {
        reference();
        ours();
    }
}

bool benchClient(const ClientFiles& files, const QByteArray& bytes, bool tls, int turns)
{
    BlobServer server(bytes, tls ? certificateFile : QString(), tls ? keyFile : QString());
    if (!server.isListening())
        return false;
    const QString url = QStringLiteral("%1://127.0.0.1:%2/blob")
                            .arg(tls ? QStringLiteral("https") : QStringLiteral("http"))
                            .arg(server.port());
    ClientBench client{QUrl(url)};
    // Each client turn, as each curl turn, on a connection of its own, which a server thread
    // of its own serves: the system places the two threads anew each time, instead of once
    // for a whole run, and a placement that slows them is one turn's luck, not every turn's.
    // The connection is open before the turn, as curl's time starts with its own open.
    bool opened = true;
    const auto onANewConnection = [&] {
        server.closeConnections();
        opened = client.uploadFiles(files.blocks.mid(0, 1)).ok && opened;
    };
    Side clientUp, curlUp, clientDown, curlDown;
    Series curlUpTransfers, curlDownTransfers;
    bool exact = true;
    for (int turn = 0; turn < turns; ++turn) {
        inTurn(
            turn,
            [&] {
                onANewConnection();
                const ClientBench::Measurement up = client.uploadFiles(files.blocks);
                clientUp.add(up.ok, up.seconds);
            },
            [&] {
                const CurlTimed up = runCurlOnOpenConnection(curlUploads(files, url));
                curlUp.add(up.ok, up.seconds);
                curlUpTransfers.add(up.ok, up.transferSeconds);
            });
        inTurn(
            turn,
            [&] {
                onANewConnection();
                QFile destination(files.destination);
                destination.open(QIODevice::WriteOnly | QIODevice::Truncate);
                const ClientBench::Measurement down = client.downloadInto(clientBytes, downloadRange, destination);
                destination.close();
                exact = exact && sameBytes(files.destination, bytes);
                clientDown.add(down.ok, down.seconds);
            },
            [&] {
                const CurlTimed down = runCurlOnOpenConnection(curlRanges(url), files.destination);
                exact = exact && sameBytes(files.destination, bytes);
                curlDown.add(down.ok, down.seconds);
                curlDownTransfers.add(down.ok, down.transferSeconds);
            });
    }
    QFile::remove(files.destination);
    std::printf("%s\n", tls ? "HTTPS" : "HTTP");
    printClientRow("up: 64 POSTs of 4 MiB", clientUp.series, curlUp.series, curlUpTransfers,
                   ratios(curlUp.seconds, clientUp.seconds));
    printClientRow("down: 52 ranges of 5 MiB", clientDown.series, curlDown.series, curlDownTransfers,
                   ratios(curlDown.seconds, clientDown.seconds));
    if (!exact)
        std::printf("  a download was not byte for byte the document\n");
    if (!opened)
        std::printf("  the client could not open a connection before a turn\n");
    return exact && opened && clientUp.series.ok() && curlUp.series.ok() && clientDown.series.ok() && curlDown.series.ok();
}

// --- zn-convd and zntransfer -----------------------------------------------------------------------

// A zn-convd process, fresh for each turn: one that knows a document by its MD5 already
// would skip its upload.
class ConversionService
{
public:
    explicit ConversionService(const QString& storeDirectory)
    {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("ZNCONVD_SECRET_KEY"), secretKey);
        environment.insert(QStringLiteral("TMPDIR"), storeDirectory);
        m_process.setProcessEnvironment(environment);
        // Its per-request lines would only fill a pipe nobody reads.
        m_process.setStandardErrorFile(QProcess::nullDevice());
        // The benchmark is its one client, which may hold the whole store and every upload
        // (one task opens the uploads of all its documents before it sends their blocks).
        m_process.start(QStringLiteral(ZN_CONVD_PATH),
                        {QStringLiteral("--listen"), QStringLiteral("127.0.0.1:0"), QStringLiteral("--access-key"),
                         accessKey, QStringLiteral("--address-store-share"), QStringLiteral("100"),
                         QStringLiteral("--address-upload-share"), QStringLiteral("100")});
        const QRegularExpression listening(QStringLiteral("listening on http://127\\.0\\.0\\.1:(\\d+)"));
        QByteArray output;
        while (m_port == 0 && m_process.waitForReadyRead(10000)) {
            output += m_process.readAllStandardOutput();
            const QRegularExpressionMatch match = listening.match(QString::fromLatin1(output));
            if (match.hasMatch())
                m_port = static_cast<quint16>(match.captured(1).toUInt());
        }
    }
    ~ConversionService()
    {
        m_process.terminate();
        if (!m_process.waitForFinished(5000))
            m_process.kill();
        m_process.waitForFinished(5000);
    }

    quint16 port() const { return m_port; }

private:
    QProcess m_process;
    quint16 m_port = 0;
};

Timed runZntransfer(quint16 port, const QStringList& arguments, const QString& temporaryDirectory)
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("ZNTRANSFER_SECRET_KEY"), secretKey);
    environment.insert(QStringLiteral("TMPDIR"), temporaryDirectory);
    return runProgram(QStringLiteral(ZN_TRANSFER_PATH),
                      QStringList{QStringLiteral("--server"), QStringLiteral("http://127.0.0.1:%1").arg(port),
                                  QStringLiteral("--access-key"), accessKey, QStringLiteral("--quiet"),
                                  QStringLiteral("--force")}
                          + arguments,
                      QString(), environment);
}

// --- 2. the whole task beside its lower bound ------------------------------------------------------

// Where the machine hands freed memory back to its host (a virtual machine's free page
// reporting), a page freed a moment ago is cheap to write into and one freed long ago is
// several times dearer, as the host has to give it back first. Each step of a turn starts
// after the reporting has caught up, so that none of them is charged or spared for what the
// step before it freed.
int memoryAtRestPauseMs()
{
    bool number = false;
    const int delayMs = QString::fromLatin1(readFile(QStringLiteral("/sys/module/page_reporting/parameters/"
                                                                    "page_reporting_delay_ms"))
                                                .trimmed())
                            .toInt(&number);
    return number && delayMs > 0 ? delayMs + 1000 : 0;
}

struct TaskFiles
{
    QString document;
    QString output;
    QString copy;
    QString downloaded;
    QString store;
    QString hostTemporary;
};

TaskFiles makeTaskFiles(const QTemporaryDir& directory, qint64 size)
{
    const TaskFiles files{directory.filePath(QStringLiteral("task.bin")),
                          directory.filePath(QStringLiteral("task-out.bin")),
                          directory.filePath(QStringLiteral("task-copy.bin")),
                          directory.filePath(QStringLiteral("task-down.bin")),
                          directory.filePath(QStringLiteral("store")),
                          directory.filePath(QStringLiteral("host"))};
    QDir().mkpath(files.store);
    QDir().mkpath(files.hostTemporary);
    writeRandomFile(files.document, size);
    return files;
}

// The task, its service started before and stopped after it, its output checked and gone.
Timed runTask(const TaskFiles& files, const QByteArray& bytes, bool* exact)
{
    const ConversionService service(files.store);
    const Timed run = runZntransfer(service.port(),
                                    {files.document, QStringLiteral("-o"), files.output, QStringLiteral("--to"),
                                     QStringLiteral("bin")},
                                    files.hostTemporary);
    *exact = *exact && sameBytes(files.output, bytes);
    QFile::remove(files.output);
    return run;
}

bool benchWholeTask(const QTemporaryDir& directory, qint64 mebibytes, int turns)
{
    const TaskFiles files = makeTaskFiles(directory, mebibytes * mebibyte);
    const QByteArray bytes = readFile(files.document);
    BlobServer blobs(bytes, QString(), QString());
    if (!blobs.isListening())
        return false;
    const QString blobUrl = QStringLiteral("http://127.0.0.1:%1/blob").arg(blobs.port());
    const int pauseMs = memoryAtRestPauseMs();
    if (pauseMs > 0)
        std::printf("  each step after a %.1f s pause: this machine hands freed memory back to its host\n",
                    pauseMs / 1000.0);
    const auto atRest = [pauseMs](const std::function<Timed()>& step) {
        QThread::msleep(static_cast<unsigned long>(pauseMs));
        return step();
    };

    Series task, md5, up, down, cp, bound;
    std::vector<double> taskSeconds, boundSeconds;
    bool exact = true;
    for (int turn = 0; turn < turns; ++turn) {
        Timed run, digest, curlUp, curlDown, stored;
        const auto wholeTask = [&] { run = atRest([&] { return runTask(files, bytes, &exact); }); };
        const auto lowerBound = [&] {
            digest = atRest([&] { return runProgram(QStringLiteral("md5sum"), {files.document}, QProcess::nullDevice()); });
            curlUp = atRest([&] {
                return runCurl({{QStringLiteral("-X"), QStringLiteral("POST"), QStringLiteral("-T"), files.document,
                                 QStringLiteral("-o"), QStringLiteral("/dev/null"), blobUrl}});
            });
            curlDown = atRest([&] { return runCurl({{blobUrl}}, files.downloaded); });
            QFile::remove(files.downloaded);
            stored = atRest([&] { return runProgram(QStringLiteral("cp"), {files.document, files.copy}); });
            QFile::remove(files.copy);
        };
        inTurn(turn, wholeTask, lowerBound);
        task.add(run.ok, run.seconds);
        taskSeconds.push_back(run.seconds);
        md5.add(digest.ok, digest.seconds);
        up.add(curlUp.ok, curlUp.seconds);
        down.add(curlDown.ok, curlDown.seconds);
        cp.add(stored.ok, stored.seconds);
        const double boundSum = digest.seconds + curlUp.seconds + curlDown.seconds + stored.seconds;
        bound.add(digest.ok && curlUp.ok && curlDown.ok && stored.ok, boundSum);
        boundSeconds.push_back(boundSum);
    }
    QFile::remove(files.document);
    std::printf("  %-22s %s\n", "task s", qUtf8Printable(figure(task)));
    std::printf("  %-22s %s\n", "lower bound s", qUtf8Printable(figure(bound)));
    std::printf("  %-22s %s\n", "  md5sum s", qUtf8Printable(figure(md5)));
    std::printf("  %-22s %s\n", "  curl up s", qUtf8Printable(figure(up)));
    std::printf("  %-22s %s\n", "  curl down s", qUtf8Printable(figure(down)));
    std::printf("  %-22s %s\n", "  cp s", qUtf8Printable(figure(cp)));
    std::printf("  %-22s %s  (goal: at most 1.5×)\n", "task / bound", qUtf8Printable(figure(ratios(taskSeconds, boundSeconds), "%.2f×")));
    if (!exact)
        std::printf("  an output was not byte for byte the document\n");
    return exact && task.ok() && bound.ok();
}

// --- 3. many small documents over a long line ------------------------------------------------------

int resultCount(const QString& directory)
{
    return static_cast<int>(QDir(directory).entryList(QDir::Files).size());
}

bool benchManyDocuments(const QTemporaryDir& directory, int turns)
{
    const QString inputs = directory.filePath(QStringLiteral("small"));
    const QString outputs = directory.filePath(QStringLiteral("small-out"));
    const QString store = directory.filePath(QStringLiteral("small-store"));
    const QString hostTemporary = directory.filePath(QStringLiteral("small-host"));
    for (const QString& path : {inputs, outputs, store, hostTemporary})
        QDir().mkpath(path);
    QStringList documents;
    for (int i = 0; i < smallDocuments; ++i) {
        documents.append(QDir(inputs).filePath(QStringLiteral("d%1.bin").arg(i)));
        writeRandomFile(documents.last(), smallDocumentBytes);
    }
    const QStringList common = documents + QStringList{QStringLiteral("--to"), QStringLiteral("bin"),
                                                        QStringLiteral("--output-dir"), outputs, QStringLiteral("--jobs")};
    Series eight, one;
    const auto runOverTheLine = [&](const QString& jobs) {
        const ConversionService service(store);
        const LatencyRelay relay(service.port(), oneWayDelayMs);
        return runZntransfer(relay.port(), common + QStringList{jobs}, hostTemporary);
    };
    for (int turn = 0; turn < turns; ++turn) {
        const Timed parallel = runOverTheLine(QStringLiteral("8"));
        eight.add(parallel.ok && resultCount(outputs) == smallDocuments, parallel.seconds);
        QDir(outputs).removeRecursively();
        QDir().mkpath(outputs);
        const Timed single = runOverTheLine(QStringLiteral("1"));
        one.add(single.ok && resultCount(outputs) == smallDocuments, single.seconds);
        QDir(outputs).removeRecursively();
        QDir().mkpath(outputs);
    }
    std::printf("  %-22s %s  (goal: at most 3 s)\n", "--jobs 8 s", qUtf8Printable(figure(eight)));
    std::printf("  %-22s %s\n", "--jobs 1 (one task) s", qUtf8Printable(figure(one)));
    return eight.ok() && one.ok();
}

QString textOption(const QStringList& arguments, const QString& name)
{
    const int at = arguments.indexOf(name);
    return at >= 0 && at + 1 < arguments.size() ? arguments.at(at + 1) : QString();
}

int intOption(const QStringList& arguments, const QString& name, int fallback)
{
    bool number = false;
    const int value = textOption(arguments, name).toInt(&number);
    return number ? value : fallback;
}

bool wanted(const QString& only, const char* section)
{
    return only.isEmpty() || only == QLatin1String(section);
}

} // namespace

int main(int argc, char** argv)
{
    // The benchmark's HTTPS server uses a certificate of the test CA; the system roots stay.
    qputenv("ZNTRANSFER_CA_FILE", QFile::encodeName(caFile));
    QCoreApplication app(argc, argv);
    const int turns = qMax(1, intOption(app.arguments(), QStringLiteral("--turns"), 7));
    const int taskMebibytes = qMax(1, intOption(app.arguments(), QStringLiteral("--task-mib"), 512));
    const QString only = textOption(app.arguments(), QStringLiteral("--only"));
    const QStringList sections{QStringLiteral("client"), QStringLiteral("task"), QStringLiteral("many")};
    if (app.arguments().contains(QStringLiteral("--help")) || (!only.isEmpty() && !sections.contains(only))) {
        std::fprintf(stderr, "usage: bench_fair [--turns N] [--task-mib N] [--only client|task|many]\n");
        return only.isEmpty() || sections.contains(only) ? 0 : 2;
    }
    QTemporaryDir directory;
    std::printf("%s, %d cores; %d turns, median (lowest–highest)\n", qUtf8Printable(QSysInfo::prettyProductName()),
                QThread::idealThreadCount(), turns);

    bool ok = true;
    if (wanted(only, "client")) {
        // One turn of either side swings by up to half with where the system places its threads
        // and the server's: seven turns left the median of identical HTTPS upload runs anywhere
        // from 0.91x to 1.28x, twenty-one within 1.05x to 1.07x. A turn takes a second or so.
        const int clientTurns = 3 * turns;
        std::printf("\nNetwork client beside curl, 256 MiB, the same requests into the same file system, %d turns\n",
                    clientTurns);
        std::printf("  %-30s %-26s %-26s %-26s %s\n", "", "client s", "curl s", "curl's transfers alone s",
                    "speed (curl s / client s)");
        const ClientFiles files = makeClientFiles(directory);
        const QByteArray bytes = readFile(files.document);
        ok = benchClient(files, bytes, false, clientTurns) && ok;
        ok = benchClient(files, bytes, true, clientTurns) && ok;
        QFile::remove(files.document);
        for (const QString& block : files.blocks)
            QFile::remove(block);
    }
    if (wanted(only, "task")) {
        std::printf("\nA %d MiB identity task through zntransfer, zn-convd in a process of its own\n", taskMebibytes);
        ok = benchWholeTask(directory, taskMebibytes, turns) && ok;
    }
    if (wanted(only, "many")) {
        std::printf("\n%d documents of 100 KiB, zn-convd %d ms away each way\n", smallDocuments, oneWayDelayMs);
        ok = benchManyDocuments(directory, qMax(1, turns / 2)) && ok;
    }
    return ok ? 0 : 1;
}
