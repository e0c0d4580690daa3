// Measures zn-convd as its users and its attackers meet it, in one run:
//
// 1. An office document to PDF end to end (zntransfer against zn-convd, LibreOffice behind
//    it) beside `soffice --headless --convert-to pdf` alone, with a fresh profile of its own
//    as zn-convd gives every conversion. Skipped where LibreOffice is not installed.
// 2. One zntransfer run of a Markdown document to HTML against eight and sixteen at once,
//    and one that starts a zn-convd of its own, as zntransfer does without --server.
//    The README's sample Markdown to PDF (its text layer rewritten), and the same with four
//    images of its folder that zntransfer embeds, beside --no-embed-images.
// 3. zn-convd's peak resident size under four unsigned chunked POSTs of 1 GiB at once, and
//    under 64 MiB of header lines on one connection.
// 4. A normal client's Markdown runs while one other address attacks: 130 connections that
//    send a header byte every 2 s, 1,000 idle connections, 64 MiB of header lines; each
//    beside the same runs without an attack, with the service's memory growth.
//
//   bench_convd

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QHostAddress>
#include <QImage>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QThread>
#include <QUrl>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <functional>
#include <memory>
#include <vector>

namespace {

// Runs per figure; the printed rows show the fastest and the slowest of them.
constexpr int attempts = 3;
constexpr int processTimeoutMs = 120000;
// Given to both the services and the clients started here, so the two sides sign with and check
// against the same pair.
const QString accessKey = QStringLiteral("bench");
const QString secretKey = QStringLiteral("bench-secret");

// The two ends of a set of times in milliseconds.
struct Range
{
    qint64 fastest = 0;
    qint64 slowest = 0;
};

// Sorts its own copy and needs at least one time. For 120, 95 and 110 it gives 95 and 120.
// Failures must be sorted out before, since a -1 would come out as the fastest.
Range rangeOf(std::vector<qint64> times)
{
    std::sort(times.begin(), times.end());
    return {times.front(), times.back()};
}

// Milliseconds a program takes; -1 when it fails.
qint64 timeProgram(const QString& program, const QStringList& arguments,
                   const QProcessEnvironment& environment = QProcessEnvironment::systemEnvironment())
{
    QProcess process;
    process.setProcessEnvironment(environment);
    // Sent to the null device so that neither output piles up in this process nor reading it
    // becomes part of the time.
    process.setStandardOutputFile(QProcess::nullDevice());
    process.setStandardErrorFile(QProcess::nullDevice());
    QElapsedTimer timer;
    timer.start();
    process.start(program, arguments);
    // The wait also fails when the program could not be started, so a missing executable gives -1
    // like a timeout or a non-zero exit code.
    if (!process.waitForFinished(processTimeoutMs) || process.exitCode() != 0)
        return -1;
    // Covers the start of the process and its exit as well as the work between.
    return timer.elapsed();
}

// A zn-convd process on a free loopback port.
class Service
{
public:
    // Starts the process and waits up to 10 s for the line that names its address. The object must
    // outlive every use of that address, because its destructor ends the process. On false the URL
    // is empty and the port 0.
    bool start(const QStringList& extraArguments = {})
    {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("ZNCONVD_SECRET_KEY"), secretKey);
        m_process.setProcessEnvironment(environment);
        m_process.setStandardErrorFile(QProcess::nullDevice());
        // Port 0 leaves the choice to the system, so several services can run side by side; the
        // real port is known only from what the process prints.
        m_process.start(QStringLiteral(ZN_CONVD_PATH),
                        QStringList{QStringLiteral("--listen"), QStringLiteral("127.0.0.1:0"),
                                    QStringLiteral("--access-key"), accessKey}
                            + extraArguments);
        static const QRegularExpression listening(QStringLiteral("listening on (http://127\\.0\\.0\\.1:(\\d+))"));
        QByteArray output;
        const QDeadlineTimer deadline(10000);
        // Ends early when the process has exited, so a service that refuses its arguments does not
        // cost the full wait.
        while (!deadline.hasExpired() && m_process.state() != QProcess::NotRunning) {
            m_process.waitForReadyRead(50);
            // Collected over the rounds and matched as a whole, since the line may arrive in
            // pieces.
            output += m_process.readAllStandardOutput();
            const QRegularExpressionMatch match = listening.match(QString::fromUtf8(output));
            if (match.hasMatch()) {
                m_url = match.captured(1);
                m_port = static_cast<quint16>(match.captured(2).toUInt());
                return true;
            }
        }
        return false;
    }

    ~Service()
    {
        m_process.terminate();
        // Waiting here keeps one service from still running while the next is measured.
        m_process.waitForFinished(10000);
    }

    QString url() const { return m_url; }
    quint16 port() const { return m_port; }

    // Kibibytes of resident memory, now or at the peak.
    qint64 residentKiB(const char* field) const
    {
        // The proc file system is Linux's; elsewhere the file cannot be opened and the result is
        // -1.
        QFile status(QStringLiteral("/proc/%1/status").arg(m_process.processId()));
        if (!status.open(QIODevice::ReadOnly))
            return -1;
        // The field is given with its colon: VmRSS: for the present size, VmHWM: for the peak. A
        // line with 12345 kB after the name is cut behind the colon, trimmed and split at the
        // space, giving 12345.
        for (const QByteArray& line : status.readAll().split('\n')) {
            if (line.startsWith(field))
                return line.mid(static_cast<int>(qstrlen(field))).trimmed().split(' ').first().toLongLong();
        }
        return -1;
    }

private:
    QProcess m_process;
    QString m_url;
    quint16 m_port = 0;
};

// Runs zntransfer against one service at a time and keeps the input and output files in a
// temporary directory that goes away with the object. prepare() must succeed before the other
// methods are used, as it sets the address, the environment and the Markdown input.
class Bench
{
public:
    bool prepare(const Service& service)
    {
        // Without a temporary directory there is no place for inputs or results.
        if (!m_files.isValid())
            return false;
        m_transfer = QProcessEnvironment::systemEnvironment();
        m_transfer.insert(QStringLiteral("ZNTRANSFER_SECRET_KEY"), secretKey);
        m_serviceUrl = service.url();
        return writeMarkdown();
    }

    // Changes only the address: all services here get the same keys, so the environment set by
    // prepare() still fits.
    void useService(const Service& service) { m_serviceUrl = service.url(); }

    // Milliseconds of one zntransfer run; -1 when it fails.
    qint64 transfer(const QString& input, const QString& output, const QStringList& options = {}) const
    {
        // The URL is read at each call, so useService() affects the next run. Overwriting is
        // forced because repeated runs write to the same output name.
        return timeProgram(QStringLiteral(ZN_TRANSFER_PATH),
                           QStringList{QStringLiteral("--server"), m_serviceUrl, QStringLiteral("--access-key"),
                                       accessKey, QStringLiteral("--quiet"), QStringLiteral("--force")}
                               + options + QStringList{input, QStringLiteral("-o"), output},
                           m_transfer);
    }

    // Milliseconds of one zntransfer run without --server: its own zn-convd starts and stops
    // within it.
    qint64 localTransfer(const QString& input, const QString& output) const
    {
        // Runs in the plain system environment, without the address and keys of the service under
        // test, so that service takes no part in the figure.
        return timeProgram(QStringLiteral(ZN_TRANSFER_PATH),
                           {QStringLiteral("--quiet"), QStringLiteral("--force"), input, QStringLiteral("-o"), output});
    }

    // Milliseconds of each of several zntransfer runs started at once.
    std::vector<qint64> parallelTransfers(int count, const QString& input, const QString& format) const
    {
        // Held by pointer, since a QProcess can be neither copied nor moved into a vector.
        std::vector<std::unique_ptr<QProcess>> runs;
        std::vector<QElapsedTimer> timers(static_cast<size_t>(count));
        // All runs are started before any is waited for, which is what makes them overlap.
        for (int i = 0; i < count; ++i) {
            auto process = std::make_unique<QProcess>();
            process->setProcessEnvironment(m_transfer);
            process->setStandardOutputFile(QProcess::nullDevice());
            // Each run has its own clock from just before its start, so the time spent launching
            // the earlier ones is not charged to it.
            timers[static_cast<size_t>(i)].start();
            process->start(QStringLiteral(ZN_TRANSFER_PATH),
                           {QStringLiteral("--server"), m_serviceUrl, QStringLiteral("--access-key"), accessKey,
                            QStringLiteral("--quiet"), QStringLiteral("--force"), input, QStringLiteral("-o"),
                            m_files.filePath(QStringLiteral("parallel%1.%2").arg(i).arg(format))});
            runs.push_back(std::move(process));
        }
        std::vector<qint64> times;
        // Every run is waited for even after one has failed, so the result has one entry per run
        // and no process is left working into the next measurement. The outputs are numbered,
        // parallel0 and up, so runs do not write over each other.
        for (int i = 0; i < count; ++i) {
            QProcess& process = *runs[static_cast<size_t>(i)];
            const bool ok = process.waitForFinished(processTimeoutMs) && process.exitCode() == 0;
            times.push_back(ok ? timers[static_cast<size_t>(i)].elapsed() : -1);
        }
        return times;
    }

    QString path(const QString& name) const { return m_files.filePath(name); }
    QString markdown() const { return path(QStringLiteral("document.md")); }

private:
    // Headings, lists, a table, code: what the converters meet in a README.
    bool writeMarkdown() const
    {
        QFile file(markdown());
        if (!file.open(QIODevice::WriteOnly))
            return false;
        // The numbers make the sections differ: section 3 links to a path ending in 3 and has a
        // table row of 3 and 9.
        for (int section = 1; section <= 40; ++section) {
            file.write(QStringLiteral("## Section %1\n\nSome *words* and **more words**, a [link](https://example.com/%1) "
                                      "and `code`.\n\n- one\n- two\n  - nested\n\n| a | b |\n|---|---:|\n| %1 | %2 |\n\n"
                                      "```sh\nmake all\n```\n\n")
                           .arg(section)
                           .arg(section * section)
                           .toUtf8());
        }
        return true;
    }

    // Removed with everything in it when the Bench is destroyed, so paths handed out by path() are
    // good only while it lives.
    QTemporaryDir m_files;
    QProcessEnvironment m_transfer;
    QString m_serviceUrl;
};

// One failed run marks the whole row as failed, because a range over the remaining runs would look
// like a complete measurement. The list must not be empty.
void printRange(const QByteArray& what, const std::vector<qint64>& times)
{
    if (std::find(times.begin(), times.end(), -1) != times.end()) {
        std::printf("%-58s failed\n", what.constData());
        return;
    }
    const Range range = rangeOf(times);
    // Fixed widths keep the rows of all benchmarks in line; the casts match the format on
    // platforms where qint64 is another type.
    std::printf("%-58s %6lld - %6lld ms\n", what.constData(), static_cast<long long>(range.fastest),
                static_cast<long long>(range.slowest));
}

// Runs one after another, so they do not compete. A failed run stays in the list as -1 for
// printRange() to find.
std::vector<qint64> repeated(const std::function<qint64()>& run)
{
    std::vector<qint64> times;
    for (int i = 0; i < attempts; ++i)
        times.push_back(run());
    return times;
}

// An RTF document LibreOffice turns into a .docx of some pages first.
QString makeOfficeDocument(const Bench& bench, const QString& soffice)
{
    QFile rtf(bench.path(QStringLiteral("document.rtf")));
    if (!rtf.open(QIODevice::WriteOnly))
        return QString();
    // The braces opened here are closed after the loop; text and paragraphs in between all use the
    // one font at 12 points, since RTF counts sizes in half points.
    rtf.write("{\\rtf1\\ansi{\\fonttbl{\\f0 DejaVu Sans;}}\\f0\\fs24 ");
    // 200 paragraphs of ten sentences each, enough to fill several pages.
    for (int paragraph = 0; paragraph < 200; ++paragraph)
        rtf.write(QByteArray("The quick brown fox jumps over the lazy dog. ").repeated(10) + "\\par ");
    rtf.write("}");
    // Closed before the program runs, so that all buffered text is in the file it reads.
    rtf.close();
    // With a profile of its own, the program does not hand the job to a LibreOffice already
    // running for the user, which would spoil both the wait and the exit code.
    const QString profile = QUrl::fromLocalFile(bench.path(QStringLiteral("make-profile"))).toString();
    if (timeProgram(soffice, {QStringLiteral("-env:UserInstallation=") + profile, QStringLiteral("--headless"),
                              QStringLiteral("--convert-to"), QStringLiteral("docx"), QStringLiteral("--outdir"),
                              bench.path(QString()), rtf.fileName()})
        < 0)
        return QString();
    // LibreOffice keeps the base name and changes the extension, so document.rtf becomes
    // document.docx in the output directory.
    return bench.path(QStringLiteral("document.docx"));
}

// Prints up to four rows for one document: the converter alone, through the service, through an
// unsandboxed service, and eight at once. The difference between the first two is the cost of
// going through zntransfer and zn-convd.
void benchOffice(const Bench& bench)
{
    const QString soffice = QStandardPaths::findExecutable(QStringLiteral("soffice"));
    if (soffice.isEmpty()) {
        std::printf("office: LibreOffice is not installed, skipped\n");
        return;
    }
    const QString document = makeOfficeDocument(bench, soffice);
    if (document.isEmpty()) {
        std::printf("office: LibreOffice made no .docx, skipped\n");
        return;
    }
    // Numbers the profiles, so every attempt begins with an empty one and pays for setting it up;
    // reusing one would make the later attempts cheaper.
    int round = 0;
    printRange("office .docx to PDF, soffice alone, fresh profile", repeated([&] {
                   const QString profile = bench.path(QStringLiteral("profile%1").arg(++round));
                   return timeProgram(soffice, {QStringLiteral("-env:UserInstallation=")
                                                    + QUrl::fromLocalFile(profile).toString(),
                                                QStringLiteral("--headless"), QStringLiteral("--convert-to"),
                                                QStringLiteral("pdf"), QStringLiteral("--outdir"),
                                                bench.path(QStringLiteral("alone")), document});
               }));
    printRange("office .docx to PDF, zntransfer -> zn-convd -> soffice",
               repeated([&] { return bench.transfer(document, bench.path(QStringLiteral("office.pdf"))); }));
    // The same service without its sandbox: what bubblewrap itself costs.
    Service unsandboxed;
    // A second Bench with its own directory and address, so the first still points at the
    // sandboxed service for the row after this one.
    Bench direct;
    // The service must be up before prepare() copies its URL. If either step fails the row is left
    // out and the rest goes on.
    if (unsandboxed.start({QStringLiteral("--unsafe-no-sandbox")}) && direct.prepare(unsandboxed))
        printRange("office .docx to PDF, the same without the sandbox",
                   repeated([&] { return direct.transfer(document, bench.path(QStringLiteral("direct.pdf"))); }));
    // A single round of eight, so the range is over eight times and not over repeated attempts.
    printRange("eight office .docx to PDF at once, each",
               bench.parallelTransfers(8, document, QStringLiteral("pdf")));
}

// Each conversion runs in a sandboxed child of its own: PDF layouts no longer wait for one another.
void benchParallel(const Bench& bench)
{
    for (const QString& format : {QStringLiteral("html"), QStringLiteral("pdf")}) {
        const QByteArray kind = "Markdown to " + format.toUpper().toLatin1();
        printRange(kind + ", one zntransfer run", repeated([&] {
                       return bench.transfer(bench.markdown(), bench.path(QStringLiteral("one.") + format));
                   }));
        // This time includes starting and stopping that service, which the row above leaves out
        // because its service is already running.
        printRange(kind + ", one zntransfer run with a zn-convd of its own", repeated([&] {
                       return bench.localTransfer(bench.markdown(), bench.path(QStringLiteral("local.") + format));
                   }));
        // The times of all rounds go into one range: three rounds of eight give 24 times, three of
        // sixteen give 48.
        for (const int count : {8, 16}) {
            std::vector<qint64> times;
            for (int i = 0; i < attempts; ++i) {
                const std::vector<qint64> round = bench.parallelTransfers(count, bench.markdown(), format);
                times.insert(times.end(), round.begin(), round.end());
            }
            printRange(kind + (count == 8 ? ", eight runs at once, each" : ", sixteen runs at once, each"), times);
        }
    }
}

// The sample as a new user writes it: CJK text, ligatures, and pictures beside it.
QString writePicturesDocument(const Bench& bench)
{
    // Reads the sample from the source tree but writes only into the temporary directory, so the
    // tree is left as it was.
    QFile sample(QStringLiteral(ZN_SOURCE_DIR "/docs/sample.md"));
    QFile document(bench.path(QStringLiteral("pictures.md")));
    if (!sample.open(QIODevice::ReadOnly) || !document.open(QIODevice::WriteOnly)
        || !QDir().mkpath(bench.path(QStringLiteral("pictures"))))
        return QString();
    QByteArray text = sample.readAll();
    for (int i = 1; i <= 4; ++i) {
        QImage image(800, 600, QImage::Format_RGB32);
        // The red part grows from 40 to 160, so the four pictures are different files and not one
        // repeated.
        image.fill(QColor(40 * i, 120, 200));
        // One relative name serves twice: under the temporary directory to save the file, and in
        // the text, where it is resolved from the document beside the folder.
        const QString name = QStringLiteral("pictures/%1.png").arg(i);
        if (!image.save(bench.path(name)))
            return QString();
        text += "\n![picture " + QByteArray::number(i) + "](" + name.toUtf8() + ")\n";
    }
    // The file is flushed when it goes out of scope at the return, before the caller can hand its
    // name to a program.
    document.write(text);
    return document.fileName();
}

// Measures the plain sample, then the same text with pictures embedded and not embedded. The last
// two rows share one input, so their difference is what embedding costs.
void benchDocuments(const Bench& bench)
{
    const QString sample = QStringLiteral(ZN_SOURCE_DIR "/docs/sample.md");
    printRange("docs/sample.md to PDF, one zntransfer run", repeated([&] {
                   return bench.transfer(sample, bench.path(QStringLiteral("sample.pdf")));
               }));
    const QString pictures = writePicturesDocument(bench);
    if (pictures.isEmpty()) {
        std::printf("%-58s failed\n", "the document with pictures cannot be written");
        return;
    }
    printRange("the sample with four 800x600 PNGs embedded, to PDF", repeated([&] {
                   return bench.transfer(pictures, bench.path(QStringLiteral("pictures.pdf")));
               }));
    printRange("the same with --no-embed-images", repeated([&] {
                   return bench.transfer(pictures, bench.path(QStringLiteral("bare.pdf")),
                                         {QStringLiteral("--no-embed-images")});
               }));
}

// MiB written before the service ended the connection (much of it still in socket buffers).
qint64 flood(quint16 port, const QByteArray& head, const QByteArray& piece, qint64 pieces)
{
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, port);
    if (!socket.waitForConnected(10000))
        return -1;
    socket.write(head);
    qint64 sent = 0;
    // Stops at the full count or as soon as the service ends the connection, whichever comes
    // first.
    for (; sent < pieces && socket.state() == QAbstractSocket::ConnectedState; ++sent) {
        socket.write(piece);
        // Waits until the piece has left this process before adding another, so the client holds
        // about one piece in memory instead of the whole flood. The state is tested too, as the
        // buffer of a lost connection might not empty.
        while (socket.bytesToWrite() > 0 && socket.state() == QAbstractSocket::ConnectedState)
            socket.waitForBytesWritten(1000);
    }
    // Drops the connection at once instead of waiting for a close in good order.
    socket.abort();
    // Whole MiB, rounded down: 1,024 chunks of 1,048,586 bytes with their framing come to 1,024.
    return sent * piece.size() / (1024 * 1024);
}

void benchFloods()
{
    // Carries no signature, and its blank line ends the head, so everything after it is body.
    const QByteArray chunkedHead = "POST /api/v5/upload/U1 HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: text\r\n"
                                   "Transfer-Encoding: chunked\r\n\r\n";
    // Chunk sizes are written in hexadecimal: 100000 is 1,048,576 bytes, the 1 MiB of filler
    // behind it. 1,024 such chunks make the 1 GiB, with no closing chunk.
    const QByteArray chunk = "100000\r\n" + QByteArray(0x100000, 'z') + "\r\n";
    {
        // A service of its own for each flood, because the peak is kept for the life of a process
        // and would carry over from an earlier load.
        Service service;
        if (!service.start())
            return;
        const qint64 before = service.residentKiB("VmRSS:");
        // Four floods at once, each from a thread of its own.
        std::vector<qint64> accepted(4);
        // The results vector has its final size already, and each thread writes only its own
        // element, so they need no lock.
        std::vector<std::unique_ptr<QThread>> threads;
        for (size_t i = 0; i < accepted.size(); ++i) {
            // The index is captured by value, since the loop changes it while the threads run; the
            // rest is by reference and outlives them because of the wait below.
            threads.emplace_back(QThread::create(
                [&, i] { accepted[i] = flood(service.port(), chunkedHead, chunk, 1024); }));
            threads.back()->start();
        }
        // The counts may be read only after every thread has ended.
        for (const auto& thread : threads)
            thread->wait();
        std::printf("four unsigned chunked POSTs of 1 GiB at once: %lld MiB written before the connections "
                    "ended; resident %lld KiB, peak %lld KiB\n",
                    static_cast<long long>(accepted[0] + accepted[1] + accepted[2] + accepted[3]),
                    static_cast<long long>(before), static_cast<long long>(service.residentKiB("VmHWM:")));
    }
    {
        Service service;
        if (!service.start())
            return;
        const qint64 before = service.residentKiB("VmRSS:");
        const QByteArray line = "X-Flood: " + QByteArray(100, 'y') + "\r\n";
        // A line is 9 + 100 + 2 = 111 bytes, so 9,446 whole lines fit and a piece is 1,048,506
        // bytes, just under 1 MiB. 64 of them are sent.
        const QByteArray lines = line.repeated(static_cast<int>((1024 * 1024) / line.size()));
        // The head lacks its closing blank line, so all that follows still belongs to the headers.
        flood(service.port(), "POST /api/v5/upload/U1 HTTP/1.1\r\nHost: 127.0.0.1\r\n", lines, 64);
        std::printf("64 MiB of header lines on one connection: resident %lld KiB, peak %lld KiB\n",
                    static_cast<long long>(before), static_cast<long long>(service.residentKiB("VmHWM:")));
    }
}

// The attacker's address: the normal client speaks from 127.0.0.1.
const QHostAddress attacker(QStringLiteral("127.0.0.2"));

std::unique_ptr<QTcpSocket> connectAsAttacker(quint16 port)
{
    // Gives null when no connection stands within 2 s, which callers must expect, as the service
    // may be refusing this address at the time.
    auto socket = std::make_unique<QTcpSocket>();
    socket->bind(attacker);
    socket->connectToHost(QHostAddress::LocalHost, port);
    return socket->waitForConnected(2000) ? std::move(socket) : nullptr;
}

// Keeps `count` connections that send a request line and then a header byte every 2 s,
// opening a new one for each the service ends; says how many it opened.
QByteArray slowHeads(quint16 port, int count, const std::atomic<bool>& stop)
{
    int opened = 0;
    // All slots start empty, so the first round opens every connection by the same path that later
    // replaces lost ones.
    std::vector<std::unique_ptr<QTcpSocket>> sockets(static_cast<size_t>(count));
    QElapsedTimer sinceByte;
    sinceByte.start();
    while (!stop) {
        // Decided once per round, so that all connections get their byte in the same round even if
        // the 2 s pass halfway through it.
        const bool byteDue = sinceByte.elapsed() >= 2000;
        for (std::unique_ptr<QTcpSocket>& socket : sockets) {
            // This thread runs no event loop; the call with no waiting time makes the socket look
            // at its state, without which a hang-up would go unnoticed.
            if (socket)
                socket->waitForReadyRead(0);
            if (!socket || socket->state() != QAbstractSocket::ConnectedState) {
                socket = connectAsAttacker(port);
                if (socket) {
                    ++opened;
                    // Ends inside a header name, so the head is incomplete and each later byte
                    // only makes the name longer.
                    socket->write("GET /api/v5/query/Jslow HTTP/1.1\r\nHost: 127.0.0.1\r\nX");
                }
            } else if (byteDue) {
                socket->write("-");
            }
            // Pushes the written bytes out now, again because no event loop would do it.
            if (socket)
                socket->flush();
        }
        if (byteDue)
            sinceByte.restart();
        // A pause between rounds keeps this thread from taking CPU time from the runs being
        // measured.
        QThread::msleep(50);
    }
    return QByteArray::number(opened) + " connections opened to keep " + QByteArray::number(count)
           + " going, each cut at the head deadline or refused beyond the address's bound";
}

// Holds `count` connections that send nothing; says how many were still open at the end.
QByteArray idleConnections(quint16 port, int count, const std::atomic<bool>& stop)
{
    std::vector<std::unique_ptr<QTcpSocket>> sockets;
    // A failed attempt leaves a null entry, which the count at the end passes over. The stop flag
    // is tested here too, since opening many connections may take longer than the measurement.
    for (int i = 0; i < count && !stop; ++i)
        sockets.push_back(connectAsAttacker(port));
    while (!stop)
        QThread::msleep(50);
    const auto open = std::count_if(sockets.begin(), sockets.end(), [](const std::unique_ptr<QTcpSocket>& socket) {
        // The comma makes the socket refresh its state before it is read, so connections the
        // service closed in the meantime are not counted as open.
        return socket && (socket->waitForReadyRead(0), socket->state() == QAbstractSocket::ConnectedState);
    });
    return QByteArray::number(static_cast<qint64>(open)) + " idle connections open at the end";
}

// Sends 64 MiB of header lines, on one connection after another as the service ends each.
QByteArray headerLines(quint16 port, const std::atomic<bool>& stop)
{
    int connections = 0;
    const QByteArray line = "X-Flood: " + QByteArray(100, 'y') + "\r\n";
    // 590 lines of 111 bytes, 65,490 bytes in all, so the stop flag and the connection are looked
    // at often.
    const QByteArray lines = line.repeated(static_cast<int>((64 * 1024) / line.size()));
    qint64 sent = 0;
    // The total runs across connections: a new one carries on from what the earlier ones sent
    // until 64 MiB is reached.
    while (!stop && sent < (qint64(64) << 20)) {
        std::unique_ptr<QTcpSocket> socket = connectAsAttacker(port);
        // Tries again until a connection is made or the caller stops; a failed attempt is not
        // counted as a connection.
        if (!socket)
            continue;
        ++connections;
        socket->write("GET /api/v5/query/Jnone HTTP/1.1\r\nHost: 127.0.0.1\r\n");
        while (!stop && socket->state() == QAbstractSocket::ConnectedState && sent < (qint64(64) << 20)) {
            socket->write(lines);
            while (socket->bytesToWrite() > 0 && socket->state() == QAbstractSocket::ConnectedState)
                socket->waitForBytesWritten(100);
            sent += lines.size();
        }
    }
    // Returns only on stop, like the other loads, even when all the data went out early.
    while (!stop)
        QThread::msleep(50);
    return QByteArray::number(sent >> 20) + " MiB sent on " + QByteArray::number(connections) + " connections";
}

// One kind of load together with the options its service needs. run is called on a thread of its
// own and must return soon after stop turns true, because the caller then waits for it.
struct Attack
{
    const char* name;
    QStringList serviceArguments;
    // Attacks until stopped; says what it did.
    std::function<QByteArray(quint16 port, const std::atomic<bool>& stop)> run;
};

// Measures the same Markdown runs under each load in turn; the first entry does nothing and gives
// the figures to compare with. The Bench is changed: it keeps the address of the last service,
// which has ended by then, so useService() is needed before it is used again.
void benchAttacks(Bench& bench)
{
    const std::vector<Attack> attacks{
        {"no attack", {}, [](quint16, const std::atomic<bool>&) { return QByteArray("nothing"); }},
        {"130 slow-header connections", {},
         [](quint16 port, const std::atomic<bool>& stop) { return slowHeads(port, 130, stop); }},
        // Beyond the default bound of an address, so that all of them are held.
        {"1,000 idle connections",
         {QStringLiteral("--max-connections-per-address"), QStringLiteral("1100"), QStringLiteral("--keep-alive"),
          QStringLiteral("60"), QStringLiteral("--header-timeout-ms"), QStringLiteral("60000")},
         [](quint16 port, const std::atomic<bool>& stop) { return idleConnections(port, 1000, stop); }},
        {"64 MiB of header lines", {},
         [](quint16 port, const std::atomic<bool>& stop) { return headerLines(port, stop); }},
    };
    for (const Attack& attack : attacks) {
        // A new service each time, so its memory peak and its connection limits start afresh.
        Service service;
        if (!service.start(attack.serviceArguments))
            return;
        bench.useService(service);
        const qint64 before = service.residentKiB("VmRSS:");
        // The thread refers to this flag, the result and the service, so all of them must live
        // until the wait below has returned.
        std::atomic<bool> stop{false};
        QByteArray done;
        std::unique_ptr<QThread> attackThread(QThread::create([&] { done = attack.run(service.port(), stop); }));
        attackThread->start();
        QThread::msleep(1000);  // the attack under way
        std::vector<qint64> times;
        // Six runs, twice the usual number, one after another while the load goes on.
        for (int i = 0; i < attempts * 2; ++i)
            times.push_back(bench.transfer(bench.markdown(), bench.path(QStringLiteral("attacked.html"))));
        // Read before the load is told to stop, so the figure covers the load and the runs but not
        // the tidying up.
        const qint64 peak = service.residentKiB("VmHWM:");
        stop = true;
        // The description is written by the thread as it ends, so it may be read only after this
        // wait.
        attackThread->wait();
        const QByteArray what = QByteArray("Markdown to HTML during ") + attack.name;
        printRange(what.constData(), times);
        // Growth is the peak less the resident size before the load: 30,000 KiB at first and a
        // peak of 42,000 give 12,000.
        std::printf("%-58s %6lld KiB (attack: %s)\n", "  the service's memory growth", static_cast<long long>(peak - before),
                    done.constData());
    }
}

} // namespace

int main(int argc, char** argv)
{
    // Qt's processes and sockets rely on an application object, so it comes before everything
    // else.
    QCoreApplication app(argc, argv);
    Service service;
    Bench bench;
    // The service must have started first, since prepare() takes its URL.
    if (!service.start() || !bench.prepare(service)) {
        std::fprintf(stderr, "bench_convd: zn-convd did not start\n");
        return 1;
    }
    // These three share the service started above, while the floods and attacks start their own,
    // so it sees no load but ordinary conversions.
    benchOffice(bench);
    benchParallel(bench);
    benchDocuments(bench);
    benchFloods();
    // Comes last because it leaves the Bench pointing at a service that has ended.
    benchAttacks(bench);
    return 0;
}
