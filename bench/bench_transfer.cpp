// Measures the transfers of the module and of its network client beside curl, in one run:
//
// 1. Whole tasks of several sizes through the module against zn-convd on loopback, with
//    the module's peak memory, beside curl on the same bytes.
// 2. The network client against a fast loopback server of the benchmark's own, HTTP and
//    HTTPS: 256 MiB uploaded as 64 POSTs of 4 MiB against `curl -T` of the same bytes, and
//    downloaded as 5 MiB ranges against one curl GET; wall time and CPU time per GiB. The
//    client keeps its ranges in memory where curl writes one stream to /dev/null: a measure
//    of cost per byte, not a race; bench_fair sets the two side by side on like terms.
// 3. A whole 100 KiB task through the loaded module against zn-convd behind a relay that
//    adds 25 ms each way: connections, TLS handshakes and time against the lower bound;
//    then the same task once more with the service dropping the connection of its first
//    query, which the module sends again after one backoff wait.
//
// 4. Whole tasks each in a host process of its own, against zn-convd in its own process:
//    a 512 MiB identity task, and a job of a few milliseconds against a service that
//    holds queries 1 ms at most, each with this build's module and, when ZN_BENCH_BASELINE_MODULE
//    names another build's, with that one, taking turns, median and range; then the host's
//    and the service's peak memory for a 1 MiB and a 1 GiB task.
//
//   bench_transfer [MiB ...]           sizes of part 1, default: 1 16 128
//   bench_transfer --serve FILE [CERT KEY]
//                                      the fast server alone, until its input closes
//   bench_transfer --host-tasks        part 4 alone
//   bench_transfer --one-task MODULE PORT INPUT OUTPUT
//                                      one task over HTTP; prints its seconds and the
//                                      process's peak resident MiB

#include "BenchObserver.h"
#include "BlobServer.h"
#include "ClientBench.h"
#include "LatencyRelay.h"

#include <zntransfer/IZnTransferService.h>
#include <zntransfer/orbCreateServiceInstance.h>

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QFile>
#include <QLibrary>
#include <QProcess>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QSysInfo>
#include <QTemporaryDir>
#include <QThread>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <iostream>
#include <string>

namespace {

constexpr qint64 mebibyte = 1024 * 1024;
constexpr qint64 gibibyte = 1024 * mebibyte;
constexpr qint64 clientBytes = 256 * mebibyte;
constexpr int uploadBlock = 4 * mebibyte;
constexpr int downloadRange = 5 * mebibyte;
constexpr int attempts = 5;
constexpr int oneWayDelayMs = 25;
// How much more the service may hold at its peak for a 1 GiB document than for a 1 MiB one.
constexpr int serviceGrowthGoalMiB = 8;
const QString benchAccessKey = QStringLiteral("bench");
const QString benchSecretKey = QStringLiteral("bench-secret");
const QString caFile = QStringLiteral(ZN_BENCH_CA_FILE);
const QString certificateFile = QStringLiteral(ZN_BENCH_CERT_FILE);
const QString keyFile = QStringLiteral(ZN_BENCH_KEY_FILE);

void writeRandomFile(const QString& path, qint64 size)
{
    QFile file(path);
    file.open(QIODevice::WriteOnly);
    QByteArray block(static_cast<int>(mebibyte), Qt::Uninitialized);
    for (qint64 written = 0; written < size; written += block.size()) {
        QRandomGenerator::global()->fillRange(reinterpret_cast<quint32*>(block.data()),
                                              block.size() / 4);
        file.write(block.constData(), qMin<qint64>(block.size(), size - written));
    }
}

QByteArray readFile(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

QByteArray fileMd5(const QString& path)
{
    QFile file(path);
    file.open(QIODevice::ReadOnly);
    QCryptographicHash hash(QCryptographicHash::Md5);
    hash.addData(&file);
    return hash.result();
}

// Peak resident memory of a process since its start or the last reset, in MiB (Linux).
double peakResidentMiBOf(const QString& process)
{
    QFile status(QStringLiteral("/proc/%1/status").arg(process));
    status.open(QIODevice::ReadOnly);
    const QRegularExpression peak(QStringLiteral("VmHWM:\\s+(\\d+) kB"));
    const QRegularExpressionMatch match = peak.match(QString::fromLatin1(status.readAll()));
    return match.hasMatch() ? match.captured(1).toDouble() / 1024.0 : -1.0;
}

double peakResidentMiB()
{
    return peakResidentMiBOf(QStringLiteral("self"));
}

void resetPeakResident()
{
    QFile clearRefs(QStringLiteral("/proc/self/clear_refs"));
    if (clearRefs.open(QIODevice::WriteOnly))
        clearRefs.write("5");
}

// curl's transfer time as curl itself reports it, from the start of name resolution to the
// last byte, so its process start is not held against it; its CPU time is the whole
// process's.
ClientBench::Measurement curlRun(const QStringList& arguments)
{
    ClientBench::Measurement measured;
    const double cpuBefore = childrenCpuSeconds();
    QProcess curl;
    curl.start(QStringLiteral("curl"), QStringList{QStringLiteral("-sSf"), QStringLiteral("--cacert"),
                                                   caFile, QStringLiteral("-w"),
                                                   QStringLiteral("%{time_total}")}
                                           + arguments);
    const bool ended = curl.waitForFinished(600000) && curl.exitCode() == 0;
    measured.seconds = curl.readAllStandardOutput().trimmed().toDouble(&measured.ok);
    measured.ok = ended && measured.ok;
    measured.cpuSeconds = childrenCpuSeconds() - cpuBefore;
    return measured;
}

struct Pair
{
    ClientBench::Measurement module;
    ClientBench::Measurement curl;
};

// The two take turns, so that whatever else the machine does weighs on both alike.
template <typename ModuleRun, typename CurlRun>
Pair fastestOf(ModuleRun moduleRun, CurlRun curlRun)
{
    Pair best;
    const auto keepFaster = [](ClientBench::Measurement& kept, const ClientBench::Measurement& measured) {
        if (!measured.ok)
            return false;
        if (!kept.ok || measured.seconds < kept.seconds)
            kept = measured;
        return true;
    };
    for (int i = 0; i < attempts; ++i) {
        if (!keepFaster(best.module, moduleRun()) || !keepFaster(best.curl, curlRun()))
            return Pair();
    }
    return best;
}

// The fast server in a child process, so that its CPU time is not the client's.
class ServerProcess
{
public:
    ServerProcess(const QString& servedFile, bool tls)
    {
        QStringList arguments{QStringLiteral("--serve"), servedFile};
        if (tls)
            arguments << certificateFile << keyFile;
        m_process.start(QCoreApplication::applicationFilePath(), arguments);
        if (m_process.waitForReadyRead(30000))
            m_port = static_cast<quint16>(m_process.readLine().trimmed().toUInt());
    }
    ~ServerProcess()
    {
        m_process.closeWriteChannel();
        if (!m_process.waitForFinished(10000))
            m_process.kill();
        m_process.waitForFinished(10000);
    }

    quint16 port() const { return m_port; }

private:
    QProcess m_process;
    quint16 m_port = 0;
};

int serve(const QStringList& arguments)
{
    const QByteArray served = readFile(arguments.value(0));
    BlobServer server(served, arguments.value(1), arguments.value(2));
    if (!server.isListening())
        return 1;
    std::cout << server.port() << std::endl;
    std::string line;
    while (std::getline(std::cin, line)) {
    }
    return 0;
}

void printClientRow(const char* what, const ClientBench::Measurement& module,
                    const ClientBench::Measurement& curl)
{
    if (!module.ok || !curl.ok) {
        std::printf("  %-34s failed (module %s, curl %s)\n", what, module.ok ? "ok" : "failed",
                    curl.ok ? "ok" : "failed");
        return;
    }
    const double gib = double(clientBytes) / gibibyte;
    std::printf("  %-34s %9.3f %9.3f %7.2f× | %9.2f %9.2f %7.2f×\n", what, module.seconds,
                curl.seconds, curl.seconds / module.seconds, module.cpuSeconds / gib,
                curl.cpuSeconds / gib, module.cpuSeconds / curl.cpuSeconds);
}

bool benchClientOver(const QString& servedFile, const QByteArray& data, bool tls)
{
    ServerProcess server(servedFile, tls);
    if (!server.port())
        return false;
    const QString url = QStringLiteral("%1://127.0.0.1:%2/blob")
                            .arg(tls ? QStringLiteral("https") : QStringLiteral("http"))
                            .arg(server.port());
    ClientBench client{QUrl(url)};
    const Pair upload = fastestOf([&] { return client.upload(data, uploadBlock); }, [&] {
        return curlRun({QStringLiteral("-o"), QStringLiteral("/dev/null"), QStringLiteral("-T"),
                        servedFile, url});
    });
    const Pair download = fastestOf([&] { return client.download(data.size(), downloadRange); },
                                    [&] {
                                        return curlRun({QStringLiteral("-o"),
                                                        QStringLiteral("/dev/null"), url});
                                    });
    std::printf("%s\n", tls ? "HTTPS" : "HTTP");
    printClientRow("upload, 64 POSTs of 4 MiB", upload.module, upload.curl);
    printClientRow("download, 52 ranges of 5 MiB", download.module, download.curl);
    return upload.module.ok && upload.curl.ok && download.module.ok && download.curl.ok;
}

bool benchClient(const QTemporaryDir& directory)
{
    const QString servedFile = directory.filePath(QStringLiteral("blob"));
    writeRandomFile(servedFile, clientBytes);
    const QByteArray data = readFile(servedFile);
    const bool ok = benchClientOver(servedFile, data, false) && benchClientOver(servedFile, data, true);
    QFile::remove(servedFile);
    return ok;
}

bool startConversionService(QProcess* convd, quint16* port, bool tls,
                            const QStringList& faults = {}, const QStringList& options = {})
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("ZNCONVD_SECRET_KEY"), benchSecretKey);
    convd->setProcessEnvironment(environment);
    QStringList arguments{QStringLiteral("--listen"), QStringLiteral("127.0.0.1:0"),
                          QStringLiteral("--access-key"), benchAccessKey};
    if (tls)
        arguments << QStringLiteral("--tls-cert") << certificateFile << QStringLiteral("--tls-key") << keyFile;
    for (const QString& fault : faults)
        arguments << QStringLiteral("--fault") << fault;
    arguments << options;
    convd->start(QStringLiteral(ZN_CONVD_PATH), arguments);
    const QRegularExpression listening(QStringLiteral("listening on https?://127\\.0\\.0\\.1:(\\d+)"));
    QByteArray output;
    while (convd->waitForReadyRead(10000)) {
        output += convd->readAllStandardOutput();
        const QRegularExpressionMatch match = listening.match(QString::fromLatin1(output));
        if (match.hasMatch()) {
            *port = static_cast<quint16>(match.captured(1).toUInt());
            return true;
        }
    }
    return false;
}

void stopConversionService(QProcess* convd)
{
    convd->terminate();
    if (!convd->waitForFinished(5000))
        convd->kill();
    convd->waitForFinished(5000);
}

ZnTransferTask taskFor(const QString& scheme, quint16 port, const QString& input,
                       const QString& output)
{
    ZnTransferTask task;
    task.scheme = scheme;
    task.host = QStringLiteral("127.0.0.1");
    task.port = QString::number(port);
    task.accessKey = benchAccessKey;
    task.secretKey = benchSecretKey;
    task.files = {{input, output}};
    task.dcMode = 1;
    task.commitSuffix = QStringLiteral("convert");
    task.toFormat = QStringLiteral("bin");
    task.storageType = QStringLiteral("ic");
    return task;
}

struct TaskRun
{
    bool ok = false;
    double seconds = 0;
    double uploadSeconds = 0;
    double peakMiB = 0;
    QString failure;
};

// atEnd runs once the task has ended, while the module still holds its connections.
TaskRun runTask(ZnCreateServiceInstanceFunction create, const ZnTransferTask& task,
                const std::function<void()>& atEnd = [] {})
{
    BenchObserver observer;
    void* out = nullptr;
    create(QStringLiteral("IZnTransferService"), &observer, &out);
    auto* service = static_cast<IZnTransferService*>(out);
    TaskRun run;
    resetPeakResident();
    const double baseline = peakResidentMiB();
    observer.startClock();
    service->startTransferTask(task);
    run.ok = observer.waitForEnd();
    run.seconds = observer.secondsToFinished();
    run.uploadSeconds = observer.secondsToUploaded();
    run.peakMiB = peakResidentMiB() - baseline;
    run.failure = observer.failure();
    atEnd();
    delete service;
    const auto& files = task.files.first();
    run.ok = run.ok && fileMd5(files.first) == fileMd5(files.second);
    return run;
}

// The requests of a task: on plain HTTP the relay sees each one; over TLS it sees only the
// client's turns, one of which is the handshake's.
int requestsSeenBy(const LatencyRelay& relay, bool tls)
{
    return tls ? relay.clientTurns() - relay.tlsHandshakes() : relay.plainRequests();
}

// Seconds the task took; a negative figure when it failed.
double benchLatency(ZnCreateServiceInstanceFunction create, const QTemporaryDir& directory,
                    bool tls, const QStringList& faults = {})
{
    QProcess convd;
    quint16 port = 0;
    if (!startConversionService(&convd, &port, tls, faults))
        return -1;
    const QString input = directory.filePath(QStringLiteral("small-in.bin"));
    const QString output = directory.filePath(QStringLiteral("small-out.bin"));
    writeRandomFile(input, 100 * 1024);
    TaskRun run;
    int connections = 0;
    int handshakes = 0;
    int turns = 0;
    int requests = 0;
    {
        LatencyRelay relay(port, oneWayDelayMs);
        const ZnTransferTask task = taskFor(tls ? QStringLiteral("https") : QStringLiteral("http"),
                                            relay.port(), input, output);
        run = runTask(create, task, [&] {
            connections = relay.connections();
            handshakes = relay.tlsHandshakes();
            turns = relay.clientTurns();
            requests = requestsSeenBy(relay, tls);
        });
    }
    stopConversionService(&convd);
    if (!run.ok) {
        std::fprintf(stderr, "bench_transfer: small task failed: %s\n", qUtf8Printable(run.failure));
        return -1;
    }
    // A request costs at least a round trip, and so does each TLS 1.3 handshake: the first
    // one, and the resumed one of the connection the commit has to itself. The relay
    // accepts connections itself and delays only data, so connecting costs no round trip
    // here. A client that waits for more than it must shows as more turns than requests
    // and handshakes.
    const double roundTrip = 2 * oneWayDelayMs / 1000.0;
    const double bound = (requests + handshakes) * roundTrip;
    const char* scheme = tls ? "HTTPS" : "HTTP";
    std::printf("  %-6s %-9s %8d %11d %11d %6d %10.3f %10.3f %7.2f×\n", scheme,
                faults.isEmpty() ? "" : "one drop", requests, connections, handshakes, turns,
                run.seconds, bound, run.seconds / bound);
    return run.seconds;
}

// The task with one dropped connection beside the same without it: at most one backoff
// wait and one round trip longer.
bool benchLatencyWithADrop(ZnCreateServiceInstanceFunction create, const QTemporaryDir& directory,
                           bool tls)
{
    const double clean = benchLatency(create, directory, tls);
    const double dropped = benchLatency(create, directory, tls, {QStringLiteral("query:1:drop")});
    if (clean < 0 || dropped < 0)
        return false;
    const double goal = 0.5 + 2 * oneWayDelayMs / 1000.0;
    std::printf("  %-6s %-9s the drop cost %.3f s, goal at most %.3f s\n", tls ? "HTTPS" : "HTTP",
                "", dropped - clean, goal);
    return true;
}

bool benchWholeTasks(ZnCreateServiceInstanceFunction create, const QTemporaryDir& directory,
                     const QList<qint64>& sizes)
{
    QProcess convd;
    quint16 port = 0;
    if (!startConversionService(&convd, &port, false))
        return false;
    std::printf("%8s | %12s %12s %10s %12s | %14s %14s\n", "MiB", "module s", "upload s",
                "MiB/s", "peak MiB", "curl up s", "curl down s");
    bool ok = true;
    for (const qint64 size : sizes) {
        const QString input = directory.filePath(QStringLiteral("in-%1.bin").arg(size));
        const QString output = directory.filePath(QStringLiteral("out-%1.bin").arg(size));
        writeRandomFile(input, size * mebibyte);
        const TaskRun run = runTask(create, taskFor(QStringLiteral("http"), port, input, output));
        if (!run.ok) {
            std::fprintf(stderr, "bench_transfer: %lld MiB failed: %s\n", static_cast<long long>(size),
                         qUtf8Printable(run.failure));
            ok = false;
            continue;
        }
        ServerProcess blobs(input, false);
        const QString url = QStringLiteral("http://127.0.0.1:%1/blob").arg(blobs.port());
        const auto curlUp = curlRun({QStringLiteral("-o"), QStringLiteral("/dev/null"),
                                     QStringLiteral("-T"), input, url});
        const auto curlDown = curlRun({QStringLiteral("-o"), QStringLiteral("/dev/null"), url});
        std::printf("%8lld | %12.3f %12.3f %10.1f %12.1f | %14.3f %14.3f\n",
                    static_cast<long long>(size), run.seconds, run.uploadSeconds,
                    2.0 * size / run.seconds, run.peakMiB, curlUp.seconds, curlDown.seconds);
        QFile::remove(input);
        QFile::remove(output);
    }
    stopConversionService(&convd);
    return ok;
}

int runOneTask(const QStringList& arguments)
{
    if (arguments.size() != 4)
        return 2;
    QLibrary module(arguments.at(0));
    const auto create = reinterpret_cast<ZnCreateServiceInstanceFunction>(
        module.resolve("orbCreateServiceInstance"));
    if (!create) {
        std::fprintf(stderr, "bench_transfer: %s\n", qUtf8Printable(module.errorString()));
        return 1;
    }
    const TaskRun run = runTask(create, taskFor(QStringLiteral("http"), quint16(arguments.at(1).toUInt()),
                                                arguments.at(2), arguments.at(3)));
    if (!run.ok) {
        std::fprintf(stderr, "bench_transfer: task failed: %s\n", qUtf8Printable(run.failure));
        return 1;
    }
    std::printf("%.4f %.1f\n", run.seconds, peakResidentMiB());
    return 0;
}

struct HostRun
{
    bool ok = false;
    double seconds = 0;
    double peakMiB = 0;
    double servicePeakMiB = 0;
};

// One task in a host process of its own, so that its peak memory is the host's alone,
// against a zn-convd of its own, so that no run finds the service's threads held by the
// idle connections of the one before, and its peak memory is this task's.
HostRun runInOwnHost(const QString& modulePath, const QStringList& serviceOptions,
                     const QString& input, const QString& output)
{
    HostRun run;
    QProcess convd;
    quint16 port = 0;
    if (!startConversionService(&convd, &port, false, {}, serviceOptions))
        return run;
    QFile::remove(output);
    QProcess host;
    host.start(QCoreApplication::applicationFilePath(),
               {QStringLiteral("--one-task"), modulePath, QString::number(port), input, output});
    const bool ended = host.waitForFinished(600000) && host.exitCode() == 0;
    run.servicePeakMiB = peakResidentMiBOf(QString::number(convd.processId()));
    stopConversionService(&convd);
    if (!ended) {
        std::fprintf(stderr, "%s", host.readAllStandardError().constData());
        return run;
    }
    const QList<QByteArray> figures = host.readAllStandardOutput().trimmed().split(' ');
    run.ok = figures.size() == 2;
    run.seconds = figures.value(0).toDouble();
    run.peakMiB = figures.value(1).toDouble();
    return run;
}

struct Spread
{
    double median = 0;
    double least = 0;
    double most = 0;
};

Spread spreadOf(QList<double> values)
{
    if (values.isEmpty())
        return {};
    std::sort(values.begin(), values.end());
    const int middle = values.size() / 2;
    const double median = values.size() % 2 ? values.at(middle)
                                            : (values.at(middle - 1) + values.at(middle)) / 2;
    return {median, values.first(), values.last()};
}

struct ModuleUnderTest
{
    const char* name;
    QString path;
    QList<double> seconds;
};

// The modules take turns, so whatever else the machine does weighs on both alike. Each
// run has an input of its own, as a host's documents are.
bool alternate(QList<ModuleUnderTest>& modules, int rounds, const QStringList& serviceOptions,
               const QString& input, qint64 inputSize, const QString& output)
{
    for (ModuleUnderTest& module : modules)
        module.seconds.clear();
    for (int round = 0; round < rounds; ++round) {
        for (ModuleUnderTest& module : modules) {
            writeRandomFile(input, inputSize);
            const HostRun run = runInOwnHost(module.path, serviceOptions, input, output);
            if (!run.ok) {
                std::fprintf(stderr, "bench_transfer: run %d of the %s module failed\n", round + 1,
                             module.name);
                return false;
            }
            module.seconds.append(run.seconds);
        }
    }
    for (const ModuleUnderTest& module : modules) {
        const Spread spread = spreadOf(module.seconds);
        std::printf("  %-9s median %8.3f s   range %8.3f – %8.3f s   (%d runs)\n", module.name,
                    spread.median, spread.least, spread.most, int(module.seconds.size()));
    }
    std::fflush(stdout);
    return true;
}

bool benchHostTasks(const QTemporaryDir& directory)
{
    QList<ModuleUnderTest> modules{{"this", QStringLiteral(ZN_MODULE_PATH), {}}};
    const QString baseline = qEnvironmentVariable("ZN_BENCH_BASELINE_MODULE");
    if (!baseline.isEmpty())
        modules.prepend({"baseline", baseline, {}});
    const QString input = directory.filePath(QStringLiteral("host-in.bin"));
    const QString output = directory.filePath(QStringLiteral("host-out.bin"));
    const QStringList roomy{QStringLiteral("--store-capacity"), QString::number(8 * gibibyte)};
    bool ok = true;

    std::printf("  512 MiB identity task, 3 runs each, taking turns\n");
    ok = alternate(modules, 3, roomy, input, 512 * mebibyte, output) && ok;

    std::printf("  64 KiB task, a job of a few ms, queries held 1 ms at most, 5 runs each\n");
    ok = alternate(modules, 5, roomy + QStringList{QStringLiteral("--query-hold-ms"), QStringLiteral("1")},
                   input, 64 * 1024, output) && ok;

    for (const ModuleUnderTest& module : modules) {
        QList<double> servicePeaks;
        for (const qint64 size : {mebibyte, gibibyte}) {
            writeRandomFile(input, size);
            const HostRun run = runInOwnHost(module.path, roomy, input, output);
            ok = run.ok && ok;
            servicePeaks.append(run.servicePeakMiB);
            std::printf("  %-9s peak resident memory, %4lld MiB task: host %6.1f MiB, service %6.1f MiB (%.3f s)\n",
                        module.name, static_cast<long long>(size / mebibyte), run.peakMiB, run.servicePeakMiB,
                        run.seconds);
        }
        std::printf("  %-9s the service's peak grew by %.1f MiB from the 1 MiB to the 1 GiB task, goal at most %.0f MiB\n",
                    module.name, servicePeaks.at(1) - servicePeaks.at(0), double(serviceGrowthGoalMiB));
    }
    QFile::remove(input);
    QFile::remove(output);
    return ok;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc > 1 && std::string(argv[1]) == "--serve") {
        QCoreApplication app(argc, argv);
        return serve(app.arguments().mid(2));
    }
    if (argc > 1 && std::string(argv[1]) == "--one-task") {
        qputenv("ZNTRANSFER_CA_FILE", QFile::encodeName(caFile));
        QCoreApplication app(argc, argv);
        return runOneTask(app.arguments().mid(2));
    }
    // The benchmark's servers use a certificate of the test CA; the system roots stay.
    qputenv("ZNTRANSFER_CA_FILE", QFile::encodeName(caFile));
    QCoreApplication app(argc, argv);
    if (app.arguments().value(1) == QLatin1String("--host-tasks")) {
        QTemporaryDir directory;
        std::printf("Whole tasks, each in a host process of its own, zn-convd in its own\n");
        return benchHostTasks(directory) ? 0 : 1;
    }
    QList<qint64> sizes;
    for (const QString& argument : app.arguments().mid(1))
        sizes.append(argument.toLongLong());
    if (sizes.isEmpty())
        sizes = {1, 16, 128};

    QLibrary module(QStringLiteral(ZN_MODULE_PATH));
    const auto create = reinterpret_cast<ZnCreateServiceInstanceFunction>(
        module.resolve("orbCreateServiceInstance"));
    if (!create) {
        std::fprintf(stderr, "bench_transfer: %s\n", qUtf8Printable(module.errorString()));
        return 1;
    }
    QTemporaryDir directory;
    std::printf("%s, %d cores, %s\n\n", qUtf8Printable(QSysInfo::prettyProductName()),
                QThread::idealThreadCount(), qUtf8Printable(QSysInfo::currentCpuArchitecture()));

    // First, while the process holds nothing else: the peak memory is the tasks' own.
    std::printf("Whole tasks through the module, zn-convd on loopback\n");
    bool ok = benchWholeTasks(create, directory, sizes);

    std::printf("\nNetwork client, 256 MiB, fastest of %d, not like for like (bench_fair compares them)\n"
                "                                        module s    curl s   speed  | "
                "CPU s/GiB: module      curl   ratio\n", attempts);
    ok = benchClient(directory) && ok;

    std::printf("\nA 100 KiB task through the module, zn-convd %d ms away each way\n", oneWayDelayMs);
    std::printf("  %-6s %-9s %8s %11s %11s %6s %10s %10s %8s\n", "", "fault", "requests",
                "connections", "handshakes", "turns", "seconds", "bound s", "ratio");
    ok = benchLatencyWithADrop(create, directory, false) && ok;
    ok = benchLatencyWithADrop(create, directory, true) && ok;

    std::printf("\nWhole tasks, each in a host process of its own, zn-convd in its own\n");
    ok = benchHostTasks(directory) && ok;

    return ok ? 0 : 1;
}
