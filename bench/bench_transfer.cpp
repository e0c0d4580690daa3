// Transfers documents of several sizes through the module against a local zn-convd
// (identity conversion), and the same bytes with curl against a plain loopback server,
// and prints the times and the module's peak memory side by side.
//
//   bench_transfer [MiB ...]        default: 1 16 128

#include "BenchObserver.h"
#include "BlobServer.h"

#include <zntransfer/IZnTransferService.h>
#include <zntransfer/orbCreateServiceInstance.h>

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QElapsedTimer>
#include <QFile>
#include <QLibrary>
#include <QProcess>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <cstdio>

namespace {

constexpr qint64 mebibyte = 1024 * 1024;
const QString benchAccessKey = QStringLiteral("bench");
const QString benchSecretKey = QStringLiteral("bench-secret");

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

QByteArray fileMd5(const QString& path)
{
    QFile file(path);
    file.open(QIODevice::ReadOnly);
    QCryptographicHash hash(QCryptographicHash::Md5);
    hash.addData(&file);
    return hash.result();
}

// Peak resident memory of this process since the last reset, in MiB (Linux).
double peakResidentMiB()
{
    QFile status(QStringLiteral("/proc/self/status"));
    status.open(QIODevice::ReadOnly);
    const QRegularExpression peak(QStringLiteral("VmHWM:\\s+(\\d+) kB"));
    const QRegularExpressionMatch match = peak.match(QString::fromLatin1(status.readAll()));
    return match.hasMatch() ? match.captured(1).toDouble() / 1024.0 : -1.0;
}

void resetPeakResident()
{
    QFile clearRefs(QStringLiteral("/proc/self/clear_refs"));
    if (clearRefs.open(QIODevice::WriteOnly))
        clearRefs.write("5");
}

double curlSeconds(const QStringList& arguments)
{
    QElapsedTimer timer;
    timer.start();
    QProcess curl;
    curl.start(QStringLiteral("curl"), QStringList{QStringLiteral("-sSf")} + arguments);
    if (!curl.waitForFinished(600000) || curl.exitCode() != 0)
        return -1.0;
    return timer.elapsed() / 1000.0;
}

bool startConversionService(QProcess* convd, quint16* port)
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("ZNCONVD_SECRET_KEY"), benchSecretKey);
    convd->setProcessEnvironment(environment);
    convd->start(QStringLiteral(ZN_CONVD_PATH),
                 {QStringLiteral("--listen"), QStringLiteral("127.0.0.1:0"),
                  QStringLiteral("--access-key"), benchAccessKey});
    const QRegularExpression listening(QStringLiteral("listening on http://127\\.0\\.0\\.1:(\\d+)"));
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

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QList<qint64> sizes;
    for (const QString& argument : app.arguments().mid(1))
        sizes.append(argument.toLongLong());
    if (sizes.isEmpty())
        sizes = {1, 16, 128};

    QTemporaryDir directory;
    QProcess convd;
    quint16 port = 0;
    if (!startConversionService(&convd, &port)) {
        std::fprintf(stderr, "bench_transfer: zn-convd did not start\n");
        return 1;
    }

    QLibrary module(QStringLiteral(ZN_MODULE_PATH));
    const auto create = reinterpret_cast<ZnCreateServiceInstanceFunction>(
        module.resolve("orbCreateServiceInstance"));
    if (!create) {
        std::fprintf(stderr, "bench_transfer: %s\n", qUtf8Printable(module.errorString()));
        return 1;
    }

    std::printf("%8s | %12s %12s %10s %12s | %14s %14s\n", "MiB", "module s", "upload s",
                "MiB/s", "peak MiB", "curl up s", "curl down s");
    int status = 0;
    for (const qint64 size : sizes) {
        const QString input = directory.filePath(QStringLiteral("in-%1.txt").arg(size));
        const QString output = directory.filePath(QStringLiteral("out-%1.txt").arg(size));
        writeRandomFile(input, size * mebibyte);

        BenchObserver observer;
        void* out = nullptr;
        create(QStringLiteral("IZnTransferService"), &observer, &out);
        auto* service = static_cast<IZnTransferService*>(out);

        ZnTransferTask task;
        task.scheme = QStringLiteral("http");
        task.host = QStringLiteral("127.0.0.1");
        task.port = QString::number(port);
        task.accessKey = benchAccessKey;
        task.secretKey = benchSecretKey;
        task.files = {{input, output}};
        task.dcMode = 1;
        task.commitSuffix = QStringLiteral("convert");
        task.toFormat = QStringLiteral("txt");
        task.storageType = QStringLiteral("ic");

        resetPeakResident();
        const double baseline = peakResidentMiB();
        observer.startClock();
        service->startTransferTask(task);
        const bool finished = observer.waitForEnd();
        const double seconds = observer.secondsToFinished();
        const double peak = peakResidentMiB() - baseline;
        delete service;

        if (!finished || fileMd5(input) != fileMd5(output)) {
            std::fprintf(stderr, "bench_transfer: %lld MiB failed: %s\n", static_cast<long long>(size),
                         qUtf8Printable(observer.failure()));
            status = 1;
            continue;
        }

        BlobServer blobs(input);
        const QString url = QStringLiteral("http://127.0.0.1:%1/blob").arg(blobs.port());
        const double curlUp = curlSeconds({QStringLiteral("-o"), QStringLiteral("/dev/null"),
                                           QStringLiteral("-T"), input, url});
        const double curlDown = curlSeconds({QStringLiteral("-o"), directory.filePath(QStringLiteral("curl.out")), url});

        std::printf("%8lld | %12.3f %12.3f %10.1f %12.1f | %14.3f %14.3f\n",
                    static_cast<long long>(size), seconds, observer.secondsToUploaded(),
                    2.0 * size / seconds, peak, curlUp, curlDown);
        QFile::remove(input);
        QFile::remove(output);
    }
    convd.terminate();
    convd.waitForFinished(5000);
    return status;
}
