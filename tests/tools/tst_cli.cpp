// zntransfer end to end: the built program, the real module it loads, and either the
// zn-convd it starts, a zn-convd process or a scripted loopback service.

#include "support/CliRun.h"
#include "support/Programs.h"
#include "support/Wait.h"
#include "support/QtPrinters.h"
#include "support/ScriptedService.h"
#include "support/MismatchedDocuments.h"
#include "support/TableRows.h"
#include "support/TestServer.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDeadlineTimer>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <functional>
#include <iterator>
#include <memory>

#if !defined(Q_OS_WIN)
#  include <fcntl.h>
#  include <sys/stat.h>
#  include <unistd.h>
#endif

namespace {

// Time limit for one whole run, passed on by finish(). At 120000 ms it is four times heldReplyMs,
// so a single held reply cannot use it up by itself.
constexpr int runTimeoutMs = 120000;
// Default limit for one waitUntil(). It has to stay below heldReplyMs: a test that looks for a
// held request gives up after 20 s, while the held answer would go out after 30 s, so no test
// mistakes a late answer for a held one.
constexpr int waitTimeoutMs = 20000;
// Long enough that a run waits on it for as long as a test looks, short of the server's limit.
constexpr int heldReplyMs = 30000;
// Given to zn-convd through ZNCONVD_SECRET_KEY and to the runs that should be let in. CliSecrets
// searches the output for these very bytes, so the text must be one that no ordinary message
// contains.
const QString serviceSecret = QStringLiteral("cli-test-secret-42");
// Both sides of CliWithServer must name the same key: zn-convd is started with it and the runs
// send it. The scripted service is addressed with "k" instead.
const QString serviceAccessKey = QStringLiteral("cli-key");

using zntest::CliRun;
using zntest::describe;
using zntest::jsonLines;
using zntest::programPath;

// Waits for a process that was already started and collects its output and exit data. The caller
// still has to check `finished`, because a run that hit the time limit comes back as a CliRun too.
CliRun finish(QProcess& process)
{
    return zntest::finishRun(process, runTimeoutMs);
}

// Gives false at the time limit instead of failing the test, so callers wrap it in ASSERT_TRUE. Qt
// events are processed between two looks at the condition, which lets output from child processes
// arrive meanwhile.
bool waitUntil(const std::function<bool()>& condition, int timeoutMs = waitTimeoutMs)
{
    return zntest::waitFor(condition, timeoutMs);
}

// A request is recorded before its handler runs, so this sees one whose reply is still held. The
// path is compared by its start: "/api/v5/upload/" finds the requests of an opened upload but not
// the bare "/api/v5/upload" that opens one.
bool sawRequest(const zntest::TestServer& server, const QByteArray& method, const QByteArray& pathStart)
{
    // requests() returns a list by value. Keeping it in a variable makes both iterators below
    // belong to the same list, and the server's threads may go on recording meanwhile.
    const QList<zntest::RecordedRequest> requests = server.requests();
    return std::any_of(requests.cbegin(), requests.cend(), [&](const zntest::RecordedRequest& r) {
        return r.method == method && r.path.startsWith(pathStart);
    });
}

// Every line of the output that is progress, as (percent, phase).
QList<QPair<int, QString>> progressLines(const QByteArray& err)
{
    // The number may have several spaces before it, so "zntransfer:   5% uploading" and
    // "zntransfer: 100% done" both match. A line such as "zntransfer: result written to ..." has
    // no percentage and is passed over.
    static const QRegularExpression line(QStringLiteral("^zntransfer: +(\\d+)% (uploading|converting|downloading|done)"));
    QList<QPair<int, QString>> shown;
    // Output that ends in a line end leaves an empty last piece, which the pattern does not match.
    for (const QByteArray& text : err.split('\n')) {
        const QRegularExpressionMatch match = line.match(QString::fromUtf8(text));
        if (match.hasMatch())
            shown.append({match.captured(1).toInt(), match.captured(2)});
    }
    // The order is that of the output, which the callers rely on to judge whether the progress
    // rises.
    return shown;
}

// Runs the built zntransfer as a child process inside directories made for one test. GoogleTest
// builds a new fixture object per test, so nothing carries over from one to the next. Tests either
// use runCli() for a whole run, or startCli() and finish() when something has to happen while the
// run is under way.
class CliTest : public ::testing::Test
{
protected:
    // A fatal failure here keeps GoogleTest from running the test body, so a broken setup is
    // reported once and not as a string of odd results.
    void SetUp() override
    {
        ASSERT_TRUE(m_directory.isValid());
        ASSERT_TRUE(m_cliTemporary.isValid());
        // Checked up front so that a missing build is named with its remedy, where a failed start
        // would only show as a run without output.
        ASSERT_TRUE(QFileInfo(programPath(QStringLiteral("zntransfer"))).isExecutable())
            << "zntransfer is missing next to the module; build every target first";
    }

    // Whatever a run did, its temporary files (staged documents, the local service's
    // store, part files of special outputs) are gone when it has ended.
    void TearDown() override
    {
        // Comparing the whole list rather than its size lets a failure name what stayed behind.
        // Fixtures that override TearDown() call this one last, after closing or stopping what
        // they opened themselves.
        EXPECT_EQ(zntest::entriesIn(m_cliTemporary.path()), QStringList());
    }

    // What a run of zntransfer sees: the system's environment without the user's settings, with
    // its directories moved into the test's own, and then `extra`. The zn-convd process of
    // CliWithServer does not get this environment; its startService() builds another.
    QProcessEnvironment environment(const QMap<QString, QString>& extra = {}) const
    {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        // No setting of the user's reaches a run: neither a variable nor the config file.
        for (const QString& name : environment.keys()) {
            // keys() returned a separate list, so removing variables while walking it does not
            // disturb the loop.
            if (name.startsWith(QLatin1String("ZNTRANSFER_")))
                environment.remove(name);
        }
        // The configuration and runtime directories share one temporary directory, kept apart from
        // TMPDIR. What Qt or a run puts there is therefore not counted as a leftover by
        // TearDown().
        environment.insert(QStringLiteral("XDG_CONFIG_HOME"), m_runtimeDirectory.path());
        environment.insert(QStringLiteral("TMPDIR"), m_cliTemporary.path());
        // Without it Qt's platform start-up makes a runtime directory of the user's in TMPDIR.
        environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), m_runtimeDirectory.path());
        // Last, because insert() replaces what is there: a test can set a ZNTRANSFER_ variable
        // again that was just stripped, or override PATH as the office suite tests do.
        for (auto it = extra.cbegin(); it != extra.cend(); ++it)
            environment.insert(it.key(), it.value());
        // A fresh copy per call, so what one run is given does not reach the next.
        return environment;
    }

    // Returns without waiting. The caller owns the process and must end with finish(); in between
    // it can send signals, write to standard input or start further runs.
    void startCli(QProcess& process, const QStringList& arguments, const QMap<QString, QString>& extra = {}) const
    {
        // Has to come before start(), since the child receives its environment when it is
        // launched.
        process.setProcessEnvironment(environment(extra));
        process.start(programPath(QStringLiteral("zntransfer")), arguments);
    }

    // A complete run, from start to exit. Most tests need nothing else; the ones that act during a
    // run use startCli().
    CliRun runCli(const QStringList& arguments, const QMap<QString, QString>& extra = {},
                  const QByteArray& standardInput = QByteArray()) const
    {
        QProcess process;
        startCli(process, arguments, extra);
        // QProcess buffers what is written before the child is up, so there is no need to wait for
        // the start.
        process.write(standardInput);
        // Ends the child's standard input once the buffer is written out. Without it a run that
        // reads its document from "-" would wait for more until the time limit.
        process.closeWriteChannel();
        return finish(process);
    }

    // Builds a name without touching the disk, so it serves for outputs still to come and files
    // that must be absent. Names with a directory work too, as in "results/first.html".
    QString path(const QString& name) const { return m_directory.filePath(name); }

    // Creates or replaces a file and returns its full path, ready to be an argument. The file is
    // closed when the function returns, so a run started afterwards finds the complete content.
    QString write(const QString& name, const QByteArray& content) const
    {
        QFile file(path(name));
        // EXPECT and not ASSERT, because GoogleTest's fatal assertions can be used only in
        // functions that return void.
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(content);
        return file.fileName();
    }

    // A missing or unreadable file reads as empty. Comparing with expected content fails then, as
    // it should, but an empty result does not tell whether the file exists; entries() does.
    QByteArray read(const QString& name) const
    {
        QFile file(path(name));
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }

    // What the directory holds; a part file left behind would show here.
    QStringList entries() const
    {
        // The filter decides what counts: Hidden brings in part files whose names begin with a
        // dot, and System brings in FIFOs and links to nothing. Sorting by name lets tests compare
        // with a plain list, as long as they write that list in the same order.
        return QDir(m_directory.path())
            .entryList(QDir::AllEntries | QDir::System | QDir::Hidden | QDir::NoDotAndDotDot, QDir::Name);
    }

    // The user's side of a test: inputs, outputs and whatever a run leaves beside them. entries()
    // lists it.
    QTemporaryDir m_directory;
    // TMPDIR of the runs. It must be empty again when a test ends.
    QTemporaryDir m_cliTemporary;
    // Stands in for the user's configuration and runtime directories, so no configuration file of
    // the user's is found.
    QTemporaryDir m_runtimeDirectory;
};

// A scripted service on loopback and the options that send a run to it.
class CliWithScriptedService : public CliTest
{
protected:
    // The server listens from here on but has no routes until startService(). That gap lets a test
    // add its own routes first, and a test that never closes it gets 404 for its requests.
    explicit CliWithScriptedService(zntest::TestServer::Tls tls = zntest::TestServer::Tls::None)
        : m_server(std::make_unique<zntest::TestServer>(tls))
    {
    }

    // Routes added before the service's own take their place.
    void startService() { m_service = std::make_unique<zntest::ScriptedService>(*m_server); }

    // Answers matching requests so late that a test can act while the run waits. Call it before
    // startService(): routes are tried in the order they were added, so a later one would lose to
    // the service's own.
    void holdReplies(const QByteArray& method, const QString& pathPattern)
    {
        // The lambda captures nothing, so it can run on the server's threads at the same time for
        // several requests.
        m_server->on(method, pathPattern, [](const zntest::RecordedRequest&) {
            zntest::ScriptedResponse held = zntest::ScriptedResponse::json({{QStringLiteral("progress"), 10}});
            // The wait happens after the request is recorded, so sawRequest() finds it at once. If
            // the server is destroyed first, the reply is dropped.
            held.delayMs = heldReplyMs;
            return held;
        });
    }

    // The secret key is left out because zntransfer refuses it on the command line; tests pass
    // secret() as the environment alongside.
    QStringList serverOptions() const
    {
        // The address is taken from the running server, whose port is known only at run time. It
        // ends in "/" alone, as --server refuses a URL with a longer path.
        return {QStringLiteral("--server"), m_server->url(QStringLiteral("/")).toString(),
                QStringLiteral("--access-key"), QStringLiteral("k")};
    }

    // Used without --secret-key-env, so this is the variable zntransfer looks at by itself. It
    // gets through although environment() strips the ZNTRANSFER_ names, because `extra` is
    // inserted after that.
    QMap<QString, QString> secret() const { return {{QStringLiteral("ZNTRANSFER_SECRET_KEY"), QStringLiteral("s")}}; }

    // Declared before m_service, which is built on it: members are destroyed in reverse order, so
    // the service goes while its server still exists.
    std::unique_ptr<zntest::TestServer> m_server;
    // Null until startService(). Tests of a service that does not answer leave it so.
    std::unique_ptr<zntest::ScriptedService> m_service;
};

// --- with the local service ---------------------------------------------------------------

TEST_F(CliTest, TextBecomesHtmlThroughTheLocalService)
{
    // The line holds "<", "&" and a double quote, so the expected page shows the escape for each
    // of the three.
    const QString input = write(QStringLiteral("notes.txt"), "1 < 2 & \"three\"\nsecond line\n");
    // No --server is given, so the run brings up its own local service, and the target format
    // comes from the suffix of the output.
    const CliRun run = runCli({input, QStringLiteral("-o"), path(QStringLiteral("notes.html"))});
    // The order of these checks matters: an exit code means something only for a process that
    // ended, and ended by itself. ASSERT stops at the first that does not hold.
    ASSERT_TRUE(run.finished);
    ASSERT_EQ(run.exitStatus, QProcess::NormalExit);
    ASSERT_EQ(run.exitCode, 0) << describe(run);
    EXPECT_EQ(read(QStringLiteral("notes.html")).toStdString(),
              "<!DOCTYPE html>\n<html>\n<head>\n<meta charset=\"utf-8\" />\n<title>Document</title>\n</head>\n<body>\n"
              "<pre>1 &lt; 2 &amp; &quot;three&quot;\nsecond line\n</pre>\n</body>\n</html>\n");
    // Exactly input and result: a part file under any name would make the list longer.
    EXPECT_EQ(entries(), (QStringList{QStringLiteral("notes.html"), QStringLiteral("notes.txt")}));
    EXPECT_TRUE(run.err.contains("zntransfer: result written to " + path(QStringLiteral("notes.html")).toUtf8()))
        << run.err.toStdString();
}

// A document whose bytes contradict its suffix is refused before anything is sent, the
// service's or the local one's, and nothing is written.
using CliMismatch = zntest::TableTest<CliTest, zntest::MismatchedDocument>;

// The suffix promises one kind of document and the bytes are another. The run has to notice by
// reading the file, since neither a service nor a conversion gets to see it.
TEST_P(CliMismatch, InputWhoseBytesContradictItsSuffixIsRefusedBeforeUpload)
{
    // The suffix comes from the row, so the same base name serves for each kind of document in the
    // shared table.
    const QString input = write(QStringLiteral("document.") + QString::fromLatin1(GetParam().suffix), GetParam().bytes);
    const CliRun run = runCli({input, QStringLiteral("-o"), path(QStringLiteral("result.pdf"))});
    EXPECT_EQ(run.exitCode, 1) << describe(run);
    // The message has to name the file as the user would write it on this platform, then what the
    // bytes are instead, and say that nothing left the machine.
    EXPECT_TRUE(run.err.contains(QStringLiteral("zntransfer: %1 is %2; nothing was sent")
                                     .arg(QDir::toNativeSeparators(input), zntest::mismatchText(GetParam()))
                                     .toUtf8()))
        << run.err.toStdString();
    // The requested result.pdf must not exist, not even empty.
    EXPECT_EQ(entries(), QStringList{QFileInfo(input).fileName()});
}

// The documents come from a shared table, so a kind added there is tested here without a change.
INSTANTIATE_TEST_SUITE_P(Documents, CliMismatch, ::testing::ValuesIn(zntest::mismatchedDocuments()), zntest::RowName());

// Not a terminal: a line for each phase and each further tenth, rising, ending with done.
TEST_F(CliTest, LargeDocumentRoundTripsByteForByteWithAProgressLinePerPhaseAndTenth)
{
    // 20 MiB plus 12345 bytes make 20983865, which is no round number, so the transfer ends in a
    // partial piece. The fill below overwrites the array, hence no initial value.
    QByteArray document(20 * 1024 * 1024 + 12345, Qt::Uninitialized);
    // A fixed seed gives the same numbers in each run, so a failure can be repeated.
    QRandomGenerator generator(20240101);
    // The generator writes 32-bit words: 20983865 / 4 gives 5245966 words, which cover all but one
    // byte. What that byte holds does not matter, because the result is compared with this same
    // array.
    generator.fillRange(reinterpret_cast<quint32*>(document.data()), document.size() / 4);
    const QString input = write(QStringLiteral("large.bin"), document);
    const CliRun run = runCli({input, QStringLiteral("-o"), path(QStringLiteral("copy.bin"))});
    ASSERT_EQ(run.exitCode, 0) << describe(run);
    const QByteArray copy = read(QStringLiteral("copy.bin"));
    // Compared first and by itself, so a short or long copy is reported as two numbers.
    ASSERT_EQ(copy.size(), document.size());
    // EXPECT_TRUE on the comparison, since EXPECT_EQ would print both arrays of 20 MiB on a
    // difference.
    EXPECT_TRUE(copy == document);

    const QList<QPair<int, QString>> shown = progressLines(run.err);
    ASSERT_FALSE(shown.isEmpty()) << run.err.toStdString();
    // Pins the last line down before the loop looks at the way there.
    EXPECT_EQ(shown.last(), qMakePair(100, QStringLiteral("done")));
    QStringList phases;
    // Collects the phases as they change and checks the lines within one. The first line of a
    // phase is exempt; later ones must reach a higher tenth than the line before. 19 then 20
    // passes (1 and 2), while 21 then 28 fails, as both are in tenth 2.
    for (int i = 0; i < shown.size(); ++i) {
        if (phases.isEmpty() || phases.last() != shown.at(i).second)
            phases.append(shown.at(i).second);
        else
            EXPECT_GT(shown.at(i).first / 10, shown.at(i - 1).first / 10) << run.err.toStdString();
    }
    // A phase that came back after another had begun would appear twice in the list, so this also
    // shows that the run moves forward through them.
    EXPECT_EQ(phases, (QStringList{QStringLiteral("uploading"), QStringLiteral("converting"),
                                   QStringLiteral("downloading"), QStringLiteral("done")}))
        << run.err.toStdString();
    // 20983865 bytes are 20.01 MiB, which the output rounds to one decimal.
    EXPECT_TRUE(run.err.contains("MiB of 20.0 MiB")) << run.err.toStdString();
}

#if !defined(Q_OS_WIN)
// A terminal gets one line, redrawn in place, and a line end when it is done.
TEST_F(CliTest, TerminalShowsOneRedrawnProgressLine)
{
    // Opens the controlling side of a new pseudo-terminal. O_NOCTTY keeps it from becoming the
    // terminal that controls this test program.
    const int terminal = ::posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(terminal, 0);
    // The other side cannot be opened before grantpt() and unlockpt() have both succeeded, so they
    // come before the child starts.
    ASSERT_EQ(::grantpt(terminal), 0);
    ASSERT_EQ(::unlockpt(terminal), 0);
    const QString input = write(QStringLiteral("notes.txt"), "text\n");
    QProcess process;
    // The child opens the other side of the pair as its standard error and finds a terminal there.
    // ptsname() may reuse its buffer at the next call, so the name is copied into a QString at
    // once.
    process.setStandardErrorFile(QString::fromLatin1(::ptsname(terminal)));
    startCli(process, {input, QStringLiteral("-o"), path(QStringLiteral("notes.html"))});
    // Standard error goes to the terminal here, so `run.err` has nothing to show and the output is
    // read from the terminal afterwards.
    const CliRun run = finish(process);
    EXPECT_EQ(run.exitCode, 0);

    ::fcntl(terminal, F_SETFL, O_NONBLOCK);
    // Reading starts after the run has ended, from what the terminal has buffered. The descriptor
    // was made non-blocking so that the loop ends when nothing is left.
    QByteArray shown;
    char buffer[4096];
    // Zero and -1 both end the loop. With the other side closed, Linux reports an error here
    // instead of an end of file, so an error is the normal way out.
    for (ssize_t got; (got = ::read(terminal, buffer, sizeof buffer)) > 0;)
        shown.append(buffer, static_cast<int>(got));
    ::close(terminal);
    // A terminal usually puts a CR before a line end on output. The lines are therefore checked by
    // their start or a part, not as a whole.
    const QList<QByteArray> lines = shown.split('\n');
    ASSERT_EQ(lines.size(), 3) << shown.toStdString();  // the progress, the result's path, nothing
    // CR and "ESC [ K" return to the start of the line and erase it. Redraws contain no line end,
    // so the whole series of them is one piece after the split.
    EXPECT_TRUE(lines.at(0).startsWith("\r\033[K")) << shown.toStdString();
    EXPECT_TRUE(lines.at(0).contains("\r\033[K100% done")) << shown.toStdString();
    // The prefix belongs to the form for logs and pipes; the redrawn line does without it.
    EXPECT_FALSE(lines.at(0).contains("zntransfer: ")) << shown.toStdString();
    EXPECT_TRUE(lines.at(1).startsWith("zntransfer: result written to ")) << shown.toStdString();
}
#endif

#if !defined(Q_OS_WIN)
// The README's first command as a newcomer types it, run against the build the suite runs in.
TEST_F(CliTest, ReadmeFirstCommandConvertsTheSampleToPdfAndEndsWithItsPath)
{
    // Read from the source tree, so a change to the first command in the README is tested without
    // touching this file.
    QFile readme(QStringLiteral(ZN_SOURCE_DIR "/README.md"));
    ASSERT_TRUE(readme.open(QIODevice::ReadOnly));
    const QString text = QString::fromUtf8(readme.readAll());
    // The opening fence with its line end is 6 characters long, so `start` is the first character
    // of the command. If the fence is missing, indexOf() gives -1 and start becomes 5, which the
    // check for at least 6 catches.
    const int start = text.indexOf(QLatin1String("```sh\n")) + 6;
    ASSERT_GE(start, 6);
    // One line is taken, up to the next line end; later lines of the block are not run.
    QString command = text.mid(start, text.indexOf(QLatin1Char('\n'), start) - start);
    // Cuts off a remark that follows the command. Without a "#" indexOf() gives -1, and left(-1)
    // returns the whole line.
    command = command.left(command.indexOf(QLatin1Char('#'))).trimmed();
    // The text goes to a shell below, so anything but the expected command has to stop the test
    // here.
    ASSERT_TRUE(command.startsWith(QLatin1String("sh setup.sh convert "))) << command.toStdString();

    // The command is expected to put its result into the build directory. A file from an earlier
    // run is removed first, or it could pass for this one's.
    const QString result = QStringLiteral(ZN_BUILD_DIR "/sample.pdf");
    QFile::remove(result);
    QProcess make;
    // The command names setup.sh without a directory, so it works from the source directory alone.
    make.setWorkingDirectory(QStringLiteral(ZN_SOURCE_DIR));
    // CONVERT_BUILD points the script at the build already there. The rest is what a direct run
    // gets, with the user's settings taken out.
    QProcessEnvironment shell = environment({{QStringLiteral("CONVERT_BUILD"), QStringLiteral(ZN_BUILD_DIR)}});
    // Typed at a shell, not run by an outer make, whose variables would make this one name its
    // directories on standard output.
    for (const char* outerMake : {"MAKEFLAGS", "MFLAGS", "MAKELEVEL"})
        shell.remove(QString::fromLatin1(outerMake));
    // Set after the loop, because setProcessEnvironment() takes the environment as it is at this
    // moment.
    make.setProcessEnvironment(shell);
    // Passed as one string through "sh -c", so quoting and word splitting are the shell's, as they
    // would be for someone typing it.
    make.start(QStringLiteral("sh"), {QStringLiteral("-c"), command});
    const CliRun run = finish(make);
    ASSERT_EQ(run.exitCode, 0) << describe(run);

    // Nothing but a line about the build, the conversion's progress and where the result went.
    static const QRegularExpression expected(QStringLiteral(
        "^(building the module, zntransfer and zn-convd|zntransfer: +\\d+% (uploading|converting|downloading|done).*)$"));
    // trimmed() removes the final line end. Without that the split would leave an empty last piece
    // and lines.last() would not be the line with the path.
    const QList<QByteArray> lines = run.err.trimmed().split('\n');
    // Stops one short of the end, since the last line is compared in full below.
    for (int i = 0; i + 1 < lines.size(); ++i)
        EXPECT_TRUE(expected.match(QString::fromUtf8(lines.at(i))).hasMatch()) << lines.at(i).toStdString();
    // The exact text, with nothing after the path, so the last thing on the screen is where the
    // result lies.
    EXPECT_EQ(lines.last(), "zntransfer: result written to " + result.toUtf8());
    // The result goes to a file, so a script that captures standard output must find it empty.
    EXPECT_TRUE(run.out.isEmpty()) << run.out.toStdString();

    QFile pdf(result);
    ASSERT_TRUE(pdf.open(QIODevice::ReadOnly));
    // The signature that opens a PDF file; a page of error text saved under that name would not
    // pass.
    EXPECT_TRUE(pdf.read(5) == "%PDF-");
    QProcess pdfToText;
    // Turns the PDF back into text, with "-" for standard output. The signature alone would also
    // be found in an empty document; this looks at what is on the pages.
    pdfToText.start(QStringLiteral("pdftotext"), {result, QStringLiteral("-")});
    ASSERT_TRUE(pdfToText.waitForFinished(waitTimeoutMs));
    const QString shown = QString::fromUtf8(pdfToText.readAllStandardOutput());
    // Three phrases from the sample, then words in Greek, Japanese and Chinese. They come back as
    // text only if the PDF maps its glyphs to characters, which fails for a script without a
    // usable font.
    for (const char* words : {"A sample document", "Share of the progress", "not when the terminal closes",
                              "Ελληνικά", "アップロード", "这份"})
        EXPECT_TRUE(shown.contains(QString::fromUtf8(words))) << words << " missing in " << shown.toStdString();
}
#endif

// Runs started in the same second must not share the module's staging names.
TEST_F(CliTest, RunsSideBySideDoNotDisturbEachOther)
{
    // Small enough to start together without loading the machine, and enough for several to fall
    // into the same second.
    constexpr int runs = 4;
    QProcess processes[runs];
    // Started in a loop of its own. If each run were finished before the next began, none would
    // overlap.
    for (int i = 0; i < runs; ++i) {
        const QString input = write(QStringLiteral("in%1.txt").arg(i), "document " + QByteArray::number(i) + '\n');
        startCli(processes[i], {input, QStringLiteral("-o"), path(QStringLiteral("out%1.txt").arg(i))});
    }
    // Waiting in the order of starting is enough: a run that ends earlier keeps its output in its
    // QProcess until its turn.
    for (int i = 0; i < runs; ++i) {
        const CliRun run = finish(processes[i]);
        EXPECT_EQ(run.exitCode, 0) << describe(run);
        // The number within the document tells the runs apart, so a result that belongs to another
        // run is noticed.
        EXPECT_EQ(read(QStringLiteral("out%1.txt").arg(i)), "document " + QByteArray::number(i) + '\n');
    }
}

// The suffix "out" names no format to convert to, so success alone shows that --to decided, and
// the content confirms it.
TEST_F(CliTest, FormatOptionWinsOverTheOutputSuffix)
{
    const QString input = write(QStringLiteral("table.csv"), "a,b\n1,2\n");
    const CliRun run = runCli({QStringLiteral("--to"), QStringLiteral("json"), input, QStringLiteral("-o"),
                               path(QStringLiteral("table.out"))});
    ASSERT_EQ(run.exitCode, 0) << describe(run);
    // Both values are strings in the result: the conversion takes CSV fields as text and does not
    // turn 1 and 2 into numbers.
    EXPECT_EQ(read(QStringLiteral("table.out")), QByteArray("[\n{\"a\":\"1\",\"b\":\"2\"}\n]\n"));
}

// With --output-dir a result takes the base name of its input and the suffix of the format:
// first.txt becomes first.html and second.md becomes second.html. Inputs of different kinds may
// share a run.
TEST_F(CliTest, SeveralDocumentsGoIntoTheOutputDirectoryNamedAfterThemselves)
{
    const QString first = write(QStringLiteral("first.txt"), "one\n");
    const QString second = write(QStringLiteral("second.md"), "# Two\n");
    // The directory exists before the run; the missing secret test covers one that does not.
    ASSERT_TRUE(QDir(m_directory.path()).mkdir(QStringLiteral("results")));
    const CliRun run = runCli({first, second, QStringLiteral("--to"), QStringLiteral("html"),
                               QStringLiteral("--output-dir"), path(QStringLiteral("results"))});
    ASSERT_EQ(run.exitCode, 0) << describe(run);
    // entries() does not look into subdirectories, so this list takes its place. Hidden files are
    // included for the sake of part files.
    EXPECT_EQ(QDir(path(QStringLiteral("results"))).entryList(QDir::Files | QDir::Hidden),
              (QStringList{QStringLiteral("first.html"), QStringLiteral("second.html")}));
    EXPECT_TRUE(read(QStringLiteral("results/first.html")).contains("<pre>one\n</pre>"));
    EXPECT_TRUE(read(QStringLiteral("results/second.html")).contains("<h1 id=\"two\">Two</h1>"));
    // Counted, since one report for the whole run, or none for the second document, would pass a
    // test for mere presence.
    EXPECT_EQ(run.err.count("zntransfer: result written to "), 2) << run.err.toStdString();
}

// The local service refuses what it cannot do before anything is uploaded, and says what it can.
TEST_F(CliTest, ConversionTheLocalServiceDoesNotKnowIsRefusedWithWhatItKnows)
{
    // A plain text file is an input the local service knows, so the refusal can come only from the
    // target format.
    const QString input = write(QStringLiteral("notes.txt"), "text\n");
    const CliRun run = runCli({input, QStringLiteral("-o"), path(QStringLiteral("notes.xyz"))});
    ASSERT_TRUE(run.finished);
    // The same status as for a conversion that failed at a service, although this one was turned
    // down before it began.
    EXPECT_EQ(run.exitCode, 5) << describe(run);
    // The refusal and the list are matched as one text, so the list has to follow at once and
    // begin with txt -> html.
    EXPECT_TRUE(run.err.contains("zntransfer: the local service cannot convert " + QFile::encodeName(input)
                                 + " (txt) to xyz\nzntransfer: the local service converts:\n  txt -> html\n"))
        << run.err.toStdString();
    // No progress line for the upload means the check came before the transfer.
    EXPECT_FALSE(run.err.contains("uploading")) << run.err.toStdString();
    EXPECT_EQ(entries(), QStringList{QStringLiteral("notes.txt")});
}

// Without an office suite on this machine, the local service has no office conversions: the
// refusal says which package brings the one asked for.
struct OfficeSuiteRow
{
    // Becomes the end of the test's name, through RowName.
    const char* name;
    const char* input;
    // Asks for PDF in each row; what differs between the rows is the kind of office document.
    const char* output;
    // The package that the message must name, which depends on the kind of document: a text
    // document needs another one than a spreadsheet.
    const char* package;
};
// Makes GoogleTest print a row by its name in messages, not as raw bytes.
ZNTEST_PRINT_ROW_AS_ITS_NAME(OfficeSuiteRow)

using CliWithoutOfficeSuite = zntest::TableTest<CliTest, OfficeSuiteRow>;

TEST_P(CliWithoutOfficeSuite, RefusalNamesThePackageToInstall)
{
    const OfficeSuiteRow& row = GetParam();
    // An office document is a zip archive: its first bytes agree with its suffix.
    const QString input = write(QString::fromLatin1(row.input), QByteArray("PK\x03\x04", 4) + QByteArray(64, '\0'));
    // An empty directory as the whole PATH makes the office suite impossible to find there, so the
    // test gives the same result on a machine that has it installed.
    QTemporaryDir emptyPath;
    ASSERT_TRUE(emptyPath.isValid());
    // PATH is replaced for the child alone. This program and later tests keep theirs.
    const CliRun run = runCli({input, QStringLiteral("-o"), path(QString::fromLatin1(row.output))},
                              {{QStringLiteral("PATH"), emptyPath.path()}});
    ASSERT_TRUE(run.finished);
    EXPECT_EQ(run.exitCode, 5) << describe(run);
    // The closing bracket is part of the text looked for, so a longer package name that merely
    // starts the same way does not pass.
    EXPECT_TRUE(run.err.contains(QByteArray("the office suite is not installed (install ") + row.package + ")"))
        << run.err.toStdString();
    EXPECT_FALSE(run.err.contains("uploading")) << run.err.toStdString();
    EXPECT_EQ(entries(), QStringList{QString::fromLatin1(row.input)});
}

// One row per family of office documents, each with the package that brings its part of the suite.
INSTANTIATE_TEST_SUITE_P(Families, CliWithoutOfficeSuite,
    ::testing::Values(OfficeSuiteRow{"textDocument", "report.docx", "report.pdf", "libreoffice-writer"},
                      OfficeSuiteRow{"spreadsheet", "sheet.xlsx", "sheet.pdf", "libreoffice-calc"},
                      OfficeSuiteRow{"presentation", "slides.pptx", "slides.pdf", "libreoffice-impress"}),
    zntest::RowName());

// The output must not be made before the input is known to be readable, or a mistyped name would
// leave an empty result behind.
TEST_F(CliTest, MissingInputIsReported)
{
    const CliRun run = runCli({path(QStringLiteral("absent.txt")), QStringLiteral("-o"), path(QStringLiteral("out.html"))});
    EXPECT_EQ(run.exitCode, 1) << describe(run);
    EXPECT_TRUE(run.err.contains("cannot read")) << run.err.toStdString();
    EXPECT_TRUE(entries().isEmpty());
}

// A name given on purpose is binding. The run has to fail instead of falling back to the module it
// would have found by itself, or the user would believe that theirs was in use.
TEST_F(CliTest, ModuleNamedByTheEnvironmentMustExist)
{
    const QString input = write(QStringLiteral("notes.txt"), "text\n");
    const CliRun run = runCli({input, QStringLiteral("-o"), path(QStringLiteral("notes.html"))},
                              {{QStringLiteral("ZNTRANSFER_MODULE"), path(QStringLiteral("libnone.so"))}});
    EXPECT_EQ(run.exitCode, 1) << describe(run);
    EXPECT_TRUE(run.err.contains("no transfer module found")) << run.err.toStdString();
    // The failure comes before the output is touched.
    EXPECT_EQ(entries(), QStringList{QStringLiteral("notes.txt")});
}

// The counterpart of the test above: a name that exists is accepted and the conversion goes
// through with it.
TEST_F(CliTest, ModuleNamedByTheEnvironmentIsUsed)
{
    const QString input = write(QStringLiteral("notes.txt"), "text\n");
    const CliRun run = runCli({input, QStringLiteral("-o"), path(QStringLiteral("notes.html"))},
                              {{QStringLiteral("ZNTRANSFER_MODULE"), QStringLiteral(ZN_MODULE_PATH)}});
    EXPECT_EQ(run.exitCode, 0) << describe(run);
}

// A setting the module would ignore is refused as a usage error.
TEST_F(CliTest, UnreadableCaFileIsAnErrorBeforeAnythingIsSent)
{
    const QString input = write(QStringLiteral("notes.txt"), "text\n");
    const QString notCertificates = write(QStringLiteral("not-a-ca.pem"), "no certificate here\n");
    // Two ways to be useless: a file that does not exist, and one that can be read but holds no
    // certificate. Both must be noticed before the transfer.
    for (const QString& caFile : {path(QStringLiteral("absent.pem")), notCertificates}) {
        const CliRun run = runCli({input, QStringLiteral("-o"), path(QStringLiteral("notes.html"))},
                                  {{QStringLiteral("ZNTRANSFER_CA_FILE"), caFile}});
        EXPECT_EQ(run.exitCode, 2) << describe(run);
        // The variable and its value stand together in the message, so the user sees which setting
        // to change.
        EXPECT_TRUE(run.err.contains("ZNTRANSFER_CA_FILE " + caFile.toUtf8())) << run.err.toStdString();
        // Progress lines carry a percent sign, so its absence shows that no transfer began.
        EXPECT_FALSE(run.err.contains("%")) << run.err.toStdString();
    }
    // Checked after both rounds: neither of them may have left a notes.html.
    EXPECT_EQ(entries(), (QStringList{QStringLiteral("not-a-ca.pem"), QStringLiteral("notes.txt")}));
}

// --- standard input and output ----------------------------------------------------------------

TEST_F(CliTest, StandardInputIsReadWithTheFormatGiven)
{
    // Standard input has no file name and so no suffix, which is why --from has to say what it is.
    // The document itself is the last argument of runCli(); the empty braces stand for no extra
    // settings.
    const CliRun run = runCli({QStringLiteral("-"), QStringLiteral("--from"), QStringLiteral("md"), QStringLiteral("-o"),
                               path(QStringLiteral("piped.html"))},
                              {}, "# Piped\n");
    ASSERT_EQ(run.exitCode, 0) << describe(run);
    EXPECT_TRUE(read(QStringLiteral("piped.html")).contains("<h1 id=\"piped\">Piped</h1>"));
}

// A run that writes its result to standard output, with options added to a common command line.
struct StandardOutputRow
{
    const char* name;
    QStringList options;
    // Whether the JSON events are expected beside the messages. With the result on standard output
    // they have to go to standard error.
    bool eventsOnStandardError;
};
ZNTEST_PRINT_ROW_AS_ITS_NAME(StandardOutputRow)

using CliStandardOutput = zntest::TableTest<CliTest, StandardOutputRow>;

// The result alone goes to standard output; everything else, events too, to standard error.
TEST_P(CliStandardOutput, HoldsTheResultAndNothingElse)
{
    // Text to text is copied unchanged, so the expected output is the input itself and a single
    // stray byte shows.
    const QByteArray document = "plain text, copied as it is\n";
    const QString input = write(QStringLiteral("notes.txt"), document);
    // "-" as output has no suffix either, so the format must come from --to.
    const CliRun run = runCli(QStringList{input, QStringLiteral("-o"), QStringLiteral("-"), QStringLiteral("--to"),
                                          QStringLiteral("txt")}
                              + GetParam().options);
    ASSERT_EQ(run.exitCode, 0) << describe(run);
    // Equality and not a search: a message or event before or after the result would spoil it for
    // the next program in a pipe.
    EXPECT_EQ(run.out, document);
    EXPECT_TRUE(run.err.contains("result written to standard output")) << run.err.toStdString();
    // Compared with the flag, so the row without --json fails if events appear and the other fails
    // if they do not.
    EXPECT_EQ(run.err.contains("{\"event\":\"end\""), GetParam().eventsOnStandardError) << run.err.toStdString();
    // Also shows that "-" was not taken for a file name.
    EXPECT_EQ(entries(), QStringList{QStringLiteral("notes.txt")});
}

INSTANTIATE_TEST_SUITE_P(Runs, CliStandardOutput,
                         ::testing::Values(StandardOutputRow{"plain", {}, false},
                                           StandardOutputRow{"withJsonEvents", {"--json"}, true}),
                         zntest::RowName());

// --- what stands at OUTPUT ----------------------------------------------------------------

#if !defined(Q_OS_WIN)

enum class Standing { Nothing, File, ReadOnlyFile, PrivateFile, LinkToFile, DanglingLink, Fifo, FifoWithReader, Directory };

// One thing standing at the output path, whether --force is given, and how the run has to end.
struct OutputRow
{
    const char* name;
    Standing standing;
    // Without it, something that exists is left as it is. With it, the outcome depends on what
    // stands there.
    bool force;
    // 0 also tells the test that the document was written, and with that which content to expect.
    int exitCode;
    const char* message;  // part of what standard error says; empty: anything
};
// Shows the row's name instead of its bytes when a check fails.
ZNTEST_PRINT_ROW_AS_ITS_NAME(OutputRow)

class CliOutputSafety : public zntest::TableTest<CliTest, OutputRow>
{
protected:
    // Differs from `document`, so the content alone tells whether the output was replaced.
    static constexpr const char* before = "what the user had there before";
    static constexpr const char* document = "the new result\n";

    // The same path for a file, link, FIFO or directory. Its suffix is "txt", like the format
    // asked for.
    QString output() const { return path(QStringLiteral("out.txt")); }
    // Where both kinds of link point. In the other rows no such file exists and modeOf() gives 0
    // for it before and after.
    QString linkTarget() const { return path(QStringLiteral("target.txt")); }

    // Puts the row's object in place before the run. It returns void because ASSERT is used
    // inside.
    void prepare(Standing standing)
    {
        switch (standing) {
        case Standing::Nothing:
            break;
        // 0640, 0444 and 0600 are set explicitly because they differ from what a new file usually
        // gets: an output made anew in place of the old one would lose them.
        case Standing::File:
            write(QStringLiteral("out.txt"), before);
            ::chmod(QFile::encodeName(output()).constData(), 0640);
            break;
        // The content is written first and the write permission taken away afterwards; in the
        // other order the write would fail.
        case Standing::ReadOnlyFile:
            write(QStringLiteral("out.txt"), before);
            ::chmod(QFile::encodeName(output()).constData(), 0444);
            break;
        case Standing::PrivateFile:
            write(QStringLiteral("out.txt"), before);
            ::chmod(QFile::encodeName(output()).constData(), 0600);
            break;
        // The mode is given to the target, not the link. Writing through the link has to keep both
        // the link and this mode.
        case Standing::LinkToFile:
            write(QStringLiteral("target.txt"), before);
            ::chmod(QFile::encodeName(linkTarget()).constData(), 0600);
            ASSERT_TRUE(QFile::link(linkTarget(), output()));
            break;
        // The target is never created, so the link exists while what it names does not.
        case Standing::DanglingLink:
            ASSERT_TRUE(QFile::link(linkTarget(), output()));
            break;
        // Both rows need the same FIFO. The difference is made below the switch, where one of them
        // gets a reader.
        case Standing::Fifo:
        case Standing::FifoWithReader:
            ASSERT_EQ(::mkfifo(QFile::encodeName(output()).constData(), 0600), 0);
            break;
        case Standing::Directory:
            ASSERT_TRUE(QDir(m_directory.path()).mkdir(QStringLiteral("out.txt")));
            break;
        }
        // The result is small enough to wait in the pipe until the test reads it.
        if (standing == Standing::FifoWithReader)
            m_reader = ::open(QFile::encodeName(output()).constData(), O_RDONLY | O_NONBLOCK);
    }

    // Empties the FIFO after the run has ended. With the writer gone, read() gives 0 once the data
    // is used up, and since the descriptor is non-blocking it does not wait in other cases either.
    QByteArray readFifo()
    {
        QByteArray got;
        char buffer[4096];
        for (ssize_t n; (n = ::read(m_reader, buffer, sizeof buffer)) > 0;)
            got.append(buffer, static_cast<int>(n));
        return got;
    }

    // Type and permission bits together. lstat() looks at a link itself and does not follow it, so
    // a link that was replaced by a plain file is noticed. A path where nothing stands gives 0.
    static mode_t modeOf(const QString& file)
    {
        struct stat status = {};
        return ::lstat(QFile::encodeName(file).constData(), &status) == 0 ? status.st_mode : 0;
    }

    // Closes the reader if prepare() opened one, then lets the base class check for leftovers.
    void TearDown() override
    {
        if (m_reader >= 0)
            ::close(m_reader);
        CliTest::TearDown();
    }

    // The reading end of the FIFO, or -1 when the row has none. It is opened non-blocking before
    // the run, so the open needs no writer, and it stays open so that the data is kept until
    // readFifo().
    int m_reader = -1;
};

// Takes a picture of the directory and the modes, runs one conversion over the object and
// compares. What holds for all rows is checked first, and the content afterwards by kind of
// object.
TEST_P(CliOutputSafety, ExistingOutputIsReplacedOnlyWhenAskedAndKeepsWhatItIs)
{
    const OutputRow& row = GetParam();
    const QString input = write(QStringLiteral("in.txt"), document);
    prepare(row.standing);
    // Names and modes are taken after prepare() and before the run, so later differences are the
    // run's doing.
    const QStringList names = entries();
    const mode_t modeBefore = modeOf(output());
    const mode_t targetModeBefore = modeOf(linkTarget());

    // Text to text again, so a written output equals the input exactly.
    QStringList arguments{input, QStringLiteral("--to"), QStringLiteral("txt"), QStringLiteral("-o"), output()};
    if (row.force)
        arguments.append(QStringLiteral("--force"));
    const CliRun run = runCli(arguments);
    ASSERT_TRUE(run.finished);
    // EXPECT rather than ASSERT, so that a wrong status does not hide what happened to the files.
    EXPECT_EQ(run.exitCode, row.exitCode) << describe(run);
    EXPECT_TRUE(run.err.contains(row.message)) << run.err.toStdString();
    // No part file, nothing renamed away or made anew beside the output.
    EXPECT_EQ(entries(), names.contains(QStringLiteral("out.txt")) ? names : names + QStringList{QStringLiteral("out.txt")});
    // The mode includes the type bits, so this also shows that a FIFO is still a FIFO and a link
    // still a link.
    if (row.standing != Standing::Nothing) {
        EXPECT_EQ(modeOf(output()), modeBefore) << "the output changed its type or mode";
    } else {
        // The mask can be read only by setting it, so it is set to 0 and put back by the next
        // call. The child inherited the same mask: with 022 a new file is expected to have 0644.
        const mode_t mask = ::umask(0);
        ::umask(mask);
        EXPECT_EQ(modeOf(output()) & 07777, 0666 & ~mask) << "a new output has the mode any new file gets";
    }

    // The status decides what the content checks below expect, so status and file have to agree.
    const bool written = row.exitCode == 0;
    EXPECT_EQ(run.err.contains("result written to"), written) << run.err.toStdString();
    switch (row.standing) {
    // The document must have gone into the file behind the link. The link itself was covered by
    // the comparison of modes.
    case Standing::LinkToFile:
        EXPECT_EQ(read(QStringLiteral("target.txt")), written ? QByteArray(document) : QByteArray(before));
        EXPECT_EQ(modeOf(linkTarget()), targetModeBefore);
        break;
    // The one FIFO row that is written to; reading here gives the document and nothing of an
    // earlier content.
    case Standing::FifoWithReader:
        EXPECT_EQ(readFifo(), QByteArray(document));
        break;
    // Four plain cases read the same way. Where nothing stood before, the status expected is 0, so
    // the old content is not asked for.
    case Standing::Nothing:
    case Standing::File:
    case Standing::ReadOnlyFile:
    case Standing::PrivateFile:
        EXPECT_EQ(read(QStringLiteral("out.txt")), written ? QByteArray(document) : QByteArray(before));
        break;
    // There is no content to compare. The list of names shows that the link's target was not
    // created, and opening a FIFO to read would block without a writer.
    case Standing::DanglingLink:
    case Standing::Fifo:
    case Standing::Directory:
        break;
    }
}

// Without --force, what exists is refused with 6. With it, files keep their mode, links are
// followed and a FIFO with a reader is written to. A link to nothing and a FIFO without a reader
// end with 1 even so, and a directory is a usage error, 2, either way.
INSTANTIATE_TEST_SUITE_P(
    Outputs, CliOutputSafety,
    ::testing::Values(
        OutputRow{"nothingThere", Standing::Nothing, false, 0, ""},
        OutputRow{"fileRefused", Standing::File, false, 6, "will not replace "},
        OutputRow{"fileReplacedWithForce", Standing::File, true, 0, ""},
        OutputRow{"privateFileKeepsItsModeWhenReplaced", Standing::PrivateFile, true, 0, ""},
        OutputRow{"readOnlyFileRefused", Standing::ReadOnlyFile, false, 6, "it exists; give --force to replace it"},
        OutputRow{"readOnlyFileReplacedWithForceStaysReadOnly", Standing::ReadOnlyFile, true, 0, ""},
        OutputRow{"linkRefused", Standing::LinkToFile, false, 6, "it exists; give --force to replace it"},
        OutputRow{"linkWrittenThroughToItsTarget", Standing::LinkToFile, true, 0, ""},
        OutputRow{"danglingLinkRefused", Standing::DanglingLink, true, 1, "which does not exist"},
        OutputRow{"fifoRefused", Standing::Fifo, false, 6, "it exists; give --force to replace it"},
        OutputRow{"fifoNobodyReadsIsNotWaitedFor", Standing::Fifo, true, 1, "nothing reads from it"},
        OutputRow{"fifoWrittenIntoWithForce", Standing::FifoWithReader, true, 0, ""},
        OutputRow{"directoryRefused", Standing::Directory, false, 2, "is a directory: give --output-dir"},
        OutputRow{"directoryRefusedWithForce", Standing::Directory, true, 2, "is a directory: give --output-dir"}),
    zntest::RowName());

#endif

// A failed run leaves what stands at OUTPUT as it was, even with --force.
TEST_F(CliTest, FailedRunLeavesAnExistingOutputAlone)
{
    // A module that does not exist is a failure that comes after the command line is accepted and
    // leaves --force in effect.
    const QString input = write(QStringLiteral("notes.txt"), "text\n");
    write(QStringLiteral("notes.html"), "what was there before");
    const CliRun run = runCli({input, QStringLiteral("--force"), QStringLiteral("-o"), path(QStringLiteral("notes.html"))},
                              {{QStringLiteral("ZNTRANSFER_MODULE"), path(QStringLiteral("libnone.so"))}});
    EXPECT_EQ(run.exitCode, 1) << describe(run);
    // The old content has to be there in full: the output may be replaced only when a result has
    // arrived.
    EXPECT_EQ(read(QStringLiteral("notes.html")), QByteArray("what was there before"));
    EXPECT_EQ(entries(), (QStringList{QStringLiteral("notes.html"), QStringLiteral("notes.txt")}));
}

// --- the command line ---------------------------------------------------------------------

struct UsageRow
{
    const char* name;
    // "DIR/" stands for the test's directory, which is not known when the table is built.
    QStringList arguments;
    // A part of the message that tells this mistake from the others, since they share one exit
    // status.
    const char* reason;
};
ZNTEST_PRINT_ROW_AS_ITS_NAME(UsageRow)

using CliUsage = zntest::TableTest<CliTest, UsageRow>;

// Both inputs exist and are readable, so a refusal is due to the command line and not to a missing
// file.
TEST_P(CliUsage, UnusableCommandLineIsRefusedBeforeAnyWorkWithTheReason)
{
    write(QStringLiteral("in.txt"), "text\n");
    write(QStringLiteral("in2.txt"), "text\n");
    // A copy, because the parameter is const and the placeholder is replaced in it.
    QStringList arguments = GetParam().arguments;
    // The placeholder is replaced wherever it stands, and a bare "DIR/" becomes the directory with
    // its slash. The search respects case, so "--output-dir" is left alone.
    for (QString& argument : arguments)
        argument.replace(QStringLiteral("DIR/"), m_directory.path() + QLatin1Char('/'));
    // Taken after the inputs are written, to show that a refused command line creates neither an
    // output nor a directory.
    const QStringList before = entries();
    const CliRun run = runCli(arguments);
    ASSERT_TRUE(run.finished);
    EXPECT_EQ(run.exitCode, 2) << describe(run);
    // The message must come first; a progress line or usage text before it would hide the reason.
    EXPECT_TRUE(run.err.startsWith("zntransfer: ")) << run.err.toStdString();
    EXPECT_TRUE(run.err.contains(GetParam().reason)) << run.err.toStdString();
    EXPECT_EQ(entries(), before);
}

// The input in.txt also serves as another file in some rows. As a passwords file it holds the
// single line "text", hence "has 1 lines for 2 documents"; as a key file it exists, so the refusal
// there is about the two sources.
INSTANTIATE_TEST_SUITE_P(
    CommandLines, CliUsage,
    ::testing::Values(
        UsageRow{"nothing", {}, "give the documents to convert"},
        UsageRow{"noOutput", {"DIR/in.txt", "--to", "html"}, "name the result with -o OUTPUT"},
        UsageRow{"outputAndDirectory", {"DIR/in.txt", "-o", "DIR/a.html", "--output-dir", "DIR/"}, "name the result with -o"},
        UsageRow{"oneOutputForTwoDocuments", {"DIR/in.txt", "DIR/in2.txt", "-o", "DIR/out.html"}, "give --output-dir DIR"},
        UsageRow{"outputWithoutSuffix", {"DIR/in.txt", "-o", "DIR/out"}, "has no suffix to tell the format by"},
        UsageRow{"emptyFormat", {"DIR/in.txt", "--to", "", "-o", "DIR/out.html"}, "--to needs a format"},
        UsageRow{"formatThatIsNoWord", {"DIR/in.txt", "--to", "p/d f", "-o", "DIR/out.html"}, "--to wants a format name"},
        UsageRow{"outputIsADirectory", {"DIR/in.txt", "--to", "html", "-o", "DIR/"}, "is a directory: give --output-dir"},
        UsageRow{"outputDirectoryIsAFile", {"DIR/in.txt", "--to", "html", "--output-dir", "DIR/in2.txt"}, "in2.txt is a file, not a directory"},
        UsageRow{"outputDirectoryIsAFileNamedWithASlash", {"DIR/in.txt", "--to", "html", "--output-dir", "DIR/in2.txt/"}, "in2.txt/ is a file, not a directory"},
        UsageRow{"outputDirectoryUnderAFile", {"DIR/in.txt", "--to", "html", "--output-dir", "DIR/in2.txt/sub"}, "in2.txt is a file, not a directory"},
        UsageRow{"forceAndSkipExisting", {"DIR/in.txt", "-o", "DIR/out.html", "--force", "--skip-existing"}, "not both"},
        UsageRow{"sameOutputTwice", {"DIR/in.txt", "DIR/in.txt", "--to", "html", "--output-dir", "DIR/"}, "would both be converted into"},
        UsageRow{"standardInputWithoutFormat", {"-", "-o", "DIR/out.html"}, "--from FMT"},
        UsageRow{"sourceFormatThatIsNoWord", {"DIR/in.txt", "--from", "m d", "-o", "DIR/out.html"}, "--from wants a format name such as md"},
        UsageRow{"standardInputIntoADirectory", {"-", "--from", "md", "--to", "html", "--output-dir", "DIR/"}, "give -o OUTPUT"},
        UsageRow{"unknownOption", {"--fast", "DIR/in.txt", "-o", "DIR/out.html"}, "Unknown option 'fast'"},
        UsageRow{"helpAllIsNoOption", {"--help-all"}, "Unknown option 'help-all'"},
        UsageRow{"secretOnTheCommandLine", {"--secret-key", "hunter2", "DIR/in.txt", "-o", "DIR/out.html"}, "never taken from the command line"},
        UsageRow{"serverOfAnotherScheme", {"--server", "ftp://127.0.0.1/", "--access-key", "k", "DIR/in.txt", "-o", "DIR/out.html"}, "http or https URL"},
        UsageRow{"serverWithoutAccessKey", {"--server", "http://127.0.0.1:1", "DIR/in.txt", "-o", "DIR/out.html"}, "--server needs --access-key"},
        UsageRow{"serverWithPath", {"--server", "http://127.0.0.1:1/api", "--access-key", "k", "DIR/in.txt", "-o", "DIR/out.html"}, "without a path"},
        UsageRow{"secretFromTwoPlaces", {"--server", "http://127.0.0.1:1", "--access-key", "k", "--secret-key-env", "A", "--secret-key-file", "DIR/in.txt", "DIR/in.txt", "-o", "DIR/out.html"}, "not both"},
        UsageRow{"dcParamsThatAreNoObject", {"--dc-params", "[1]", "DIR/in.txt", "-o", "DIR/out.html"}, "--dc-params wants a JSON object"},
        UsageRow{"dcModeThatIsNoNumber", {"--dc-mode", "yes", "DIR/in.txt", "-o", "DIR/out.html"}, "--dc-mode wants a whole number"},
        UsageRow{"passwordsForAnotherCount", {"--passwords-file", "DIR/in.txt", "DIR/in.txt", "DIR/in2.txt", "--to", "html", "--output-dir", "DIR/"}, "has 1 lines for 2 documents"},
        UsageRow{"passwordsFileMissing", {"--passwords-file", "DIR/none", "DIR/in.txt", "-o", "DIR/out.html"}, "cannot read --passwords-file"},
        UsageRow{"cloudWithAnInput", {"--cloud", "0123456789abcdef0123456789abcdef:10:docx", "--storage-type", "cs", "--to", "pdf", "DIR/in.txt"}, "give no INPUT"},
        UsageRow{"cloudResultToDownload", {"--cloud", "0123456789abcdef0123456789abcdef:10:docx", "--to", "pdf", "-o", "DIR/out.pdf"}, "other than \"ic\""},
        UsageRow{"cloudOfAnotherForm", {"--cloud", "abc:10", "--storage-type", "cs", "--to", "pdf"}, "--cloud wants MD5:SIZE:TYPE"},
        UsageRow{"outputForResultsKeptByTheService", {"--storage-type", "cs", "DIR/in.txt", "-o", "DIR/out.html"}, "leaves the results with the service"},
        UsageRow{"timeoutOfNoTime", {"--timeout", "0", "DIR/in.txt", "-o", "DIR/out.html"}, "--timeout wants a number of seconds"}),
    zntest::RowName());

TEST_F(CliTest, HelpListsOptionsConversionsEnvironmentAndExitStatuses)
{
    const CliRun run = runCli({QStringLiteral("--help")});
    EXPECT_EQ(run.exitCode, 0);
    // The entries with "\n  3    " and the like tie a status to the start of its line, so the
    // digit cannot be found elsewhere in the text. The list has to grow with the options.
    for (const char* text :
         {"--server", "-t, --to", "-f, --from", "--list-formats", "--config", "--profile", "-o, --output", "--output-dir", "--force", "--access-key", "--secret-key-env",
          "--secret-key-file", "--storage-type", "--commit-suffix", "--dc-mode", "--dc-params", "--preview-format",
          "--passwords-file", "--cloud", "--timeout", "--quiet", "--json", "--version", "txt -> html\n",
          "md -> html\n", "ZNTRANSFER_CA_FILE", "ZNTRANSFER_TIMEOUT_MS", "ZNTRANSFER_MODULE", "ZNTRANSFER_SECRET_KEY",
          "--keep-going", "--skip-existing", "\n  3    the service could not be reached", "\n  4    ",
          "\n  5    the conversion failed", "\n  6    an output exists", "ZNTRANSFER_RETRIES",
          "ZNTRANSFER_CANCEL_BUDGET_MS", "ZNTRANSFER_CONFIG", "ZNTRANSFER_PROFILE", "ZNTRANSFER_<OPTION>", "[default]",
          "\n  124  ", "129, 130, 143"})
        EXPECT_TRUE(run.out.contains(text)) << text;
    // The option is refused as unknown, so the help must not offer it.
    EXPECT_FALSE(run.out.contains("--help-all"));
    // The space at the end matters: --secret-key-env and --secret-key-file have a hyphen there and
    // do not match.
    EXPECT_FALSE(run.out.contains("--secret-key "));
}

TEST_F(CliTest, VersionIsTheProjects)
{
    const CliRun run = runCli({QStringLiteral("--version")});
    EXPECT_EQ(run.exitCode, 0);
    // Anchored at both ends, so the output is this one line with a version of three numbers.
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^zntransfer \\d+\\.\\d+\\.\\d+\n$")).match(QString::fromUtf8(run.out)).hasMatch())
        << run.out.toStdString();
}

// --- the task's members, as the service receives them -------------------------------------------

class CliTaskMembers : public CliWithScriptedService
{
};

TEST_F(CliTaskMembers, EveryOptionReachesTheCommitOfItsDocument)
{
    // No routes of its own are needed here, so the service can start at once.
    startService();
    // The literal is split because a hex escape takes as many hex digits as follow: "\x04first"
    // would read the "f" as part of the number. The four bytes are the start of a zip archive,
    // which agrees with the suffix docx.
    const QString first = write(QStringLiteral("a.docx"), "PK\x03\x04" "first document");
    const QString second = write(QStringLiteral("b.docx"), "PK\x03\x04" "second document");
    // One line per document, in the order of the documents. A tab separates the two passwords of
    // the first; the second document has one.
    const QString passwords = write(QStringLiteral("passwords"), "open-a\tedit-a\nopen-b\n");
    const CliRun run = runCli(serverOptions()
                                  + QStringList{first, second, QStringLiteral("--to"), QStringLiteral("pdf"),
                                                QStringLiteral("--output-dir"), m_directory.path(),
                                                QStringLiteral("--commit-suffix"), QStringLiteral("cli-suffix"),
                                                QStringLiteral("--dc-mode"), QStringLiteral("0"),
                                                QStringLiteral("--preview-format"), QStringLiteral("png"),
                                                QStringLiteral("--dc-params"), QStringLiteral("{\"quality\":90}"),
                                                QStringLiteral("--passwords-file"), passwords},
                              secret());
    // Stops here on failure, since the requests below are complete only after a successful run.
    ASSERT_EQ(run.exitCode, 0) << describe(run);
    // The scripted service's conversion is a function of the document's bytes, so the expected
    // result is computed and a swap of the two documents would show.
    EXPECT_EQ(read(QStringLiteral("a.pdf")), zntest::ScriptedService::convert("PK\x03\x04" "first document"));
    EXPECT_EQ(read(QStringLiteral("b.pdf")), zntest::ScriptedService::convert("PK\x03\x04" "second document"));

    // The path is compared in full, so a commit under any other suffix is not collected and the
    // count below falls short.
    QList<QJsonObject> commits;
    for (const zntest::RecordedRequest& request : m_server->requests()) {
        if (request.method == "POST" && request.path == "/api/v5/commit/cli-suffix")
            commits.append(QJsonDocument::fromJson(request.body).object());
    }
    // Must hold before at(0) and at(1) are used.
    ASSERT_EQ(commits.size(), 2) << "one commit per document, under the suffix given";
    // The two commits are joined into one text so that their order does not matter. The compact
    // form has no spaces, which the search for "quality":90 relies on.
    const QByteArray both = QJsonDocument(QJsonArray{commits.at(0), commits.at(1)}).toJson(QJsonDocument::Compact);
    // Looks for the values as JSON writes them. This shows that each value arrived, not in which
    // commit.
    for (const char* member : {"\"png\"", "\"quality\":90", "\"open-a\"", "\"edit-a\"", "\"open-b\"",
                               "\"pdf\"", "\"preview\""})
        EXPECT_TRUE(both.contains(member)) << member << " missing in " << both.toStdString();
}

TEST_F(CliTaskMembers, ResultsKeptByTheServiceAreNotReportedWritten)
{
    startService();
    const QString input = write(QStringLiteral("a.txt"), "kept\n");
    // There is no -o, because a storage type other than "ic" leaves the result with the service
    // and an output would be refused.
    const CliRun run = runCli(serverOptions() + QStringList{input, QStringLiteral("--to"), QStringLiteral("pdf"),
                                                            QStringLiteral("--storage-type"), QStringLiteral("cs")},
                              secret());
    ASSERT_EQ(run.exitCode, 0) << describe(run);
    EXPECT_TRUE(run.err.contains("the service keeps the results (storage type \"cs\")")) << run.err.toStdString();
    // The ordinary report says "result written to", which would be untrue here.
    EXPECT_FALSE(run.err.contains("written")) << run.err.toStdString();
    // Looks at the requests as well as the messages: the result was not fetched and then thrown
    // away.
    EXPECT_FALSE(sawRequest(*m_server, "GET", "/api/v5/download/"));
    EXPECT_EQ(entries(), QStringList{QStringLiteral("a.txt")});
}

TEST_F(CliTaskMembers, CloudStartNamesTheDocumentAndUploadsNothing)
{
    startService();
    // Digits in mixed case and the type in capitals on purpose; the checks at the end expect both
    // in lower case.
    const CliRun run = runCli(serverOptions() + QStringList{QStringLiteral("--cloud"),
                                                            QStringLiteral("0123456789ABCDEF0123456789abcdef:5120:DOCX"),
                                                            QStringLiteral("--to"), QStringLiteral("pdf"),
                                                            QStringLiteral("--storage-type"), QStringLiteral("cs")},
                              secret());
    ASSERT_EQ(run.exitCode, 0) << describe(run);
    QJsonObject start;
    // One pass does two things: it rejects a start of an ordinary upload, and it keeps the body of
    // the request that names the stored document.
    for (const zntest::RecordedRequest& request : m_server->requests()) {
        EXPECT_NE(request.method + request.path, QByteArray("PUT/api/v5/upload"));
        if (request.path == "/api/v5/divedu/upload")
            start = QJsonDocument::fromJson(request.body).object();
    }
    // If that request never came, `start` is an empty object and this comparison fails.
    EXPECT_EQ(start.value(QStringLiteral("md5")).toString(), QStringLiteral("0123456789abcdef0123456789abcdef"));
    // toInt() gives 0 for a text, so the size has to be sent as a number.
    EXPECT_EQ(start.value(QStringLiteral("size")).toInt(), 5120);
    EXPECT_EQ(start.value(QStringLiteral("type")).toString(), QStringLiteral("docx"));
}

// --- --json -------------------------------------------------------------------------------------

struct JsonRow
{
    const char* name;
    // When false the server has no routes, and its 404 to the first request is the failure under
    // test.
    bool serviceAnswers;
    // The exit status of the process and the "status" of the end event, which must agree.
    int status;
    const char* outcome;
    int errorCategory;  // of the error event, when the run fails
    // The error's kind in words. The full text of the error has to begin with it.
    const char* errorText;
};
ZNTEST_PRINT_ROW_AS_ITS_NAME(JsonRow)

using CliJson = zntest::TableTest<CliWithScriptedService, JsonRow>;

// Every line is one JSON object: the observer's calls in order, then the end.
TEST_P(CliJson, EventsAreParseableAndComplete)
{
    // The row decides before the run whether a service exists; everything after that is the same
    // for success and failure.
    const JsonRow& row = GetParam();
    if (row.serviceAnswers)
        startService();
    // A document large enough to be sent in several blocks, so that there is progress to report on
    // the way.
    const QString input = write(QStringLiteral("a.txt"), QByteArray(20000, 'x'));
    const CliRun run = runCli(serverOptions() + QStringList{input, QStringLiteral("--json"), QStringLiteral("-o"),
                                                            path(QStringLiteral("a.out")), QStringLiteral("--to"),
                                                            QStringLiteral("out")},
                              secret());
    EXPECT_EQ(run.exitCode, row.status) << describe(run);
    bool allParsed = false;
    // jsonLines() parses line by line and reports through the flag whether it managed each of
    // them.
    const QList<QJsonObject> events = jsonLines(run.out, &allParsed);
    EXPECT_TRUE(allParsed) << run.out.toStdString();
    ASSERT_FALSE(events.isEmpty());
    // The last event is taken apart first, since the loop below deals with those before it.
    const QJsonObject end = events.last();
    EXPECT_EQ(end.value(QStringLiteral("event")).toString(), QStringLiteral("end"));
    // The default of -1 keeps a missing member from passing for the status 0.
    EXPECT_EQ(end.value(QStringLiteral("status")).toInt(-1), row.status);
    EXPECT_EQ(end.value(QStringLiteral("outcome")).toString(), QString::fromLatin1(row.outcome));
    // Starts below 0, so a first event at 0 percent is accepted.
    int last = -1;
    for (int i = 0; i + 1 < events.size(); ++i) {
        const QJsonObject& event = events.at(i);
        const QString name = event.value(QStringLiteral("event")).toString();
        if (name == QLatin1String("progress")) {
            const int progress = event.value(QStringLiteral("progress")).toInt(-1);
            // The value may stay the same, for instance when the phase changes, but must not fall.
            EXPECT_GE(progress, last);
            EXPECT_FALSE(event.value(QStringLiteral("phase")).toString().isEmpty());
            last = progress;
        } else {
            EXPECT_EQ(name, QStringLiteral("error")) << "only the last event may be of another kind";
            // An error comes at most once and directly before the end: the index has to be the
            // last but one.
            EXPECT_EQ(i, events.size() - 2);
            EXPECT_EQ(event.value(QStringLiteral("category")).toInt(-1), row.errorCategory);
            EXPECT_EQ(event.value(QStringLiteral("category_text")).toString(), QString::fromLatin1(row.errorText));
            // The server's answer to a request without a route. The code is a text in the event,
            // not a number.
            EXPECT_EQ(event.value(QStringLiteral("code")).toString(), QStringLiteral("404"));
            EXPECT_TRUE(event.value(QStringLiteral("text")).toString().startsWith(QString::fromLatin1(row.errorText)));
        }
    }
    // Success is checked through the last progress, the list of outputs and the file. A failure
    // has to give no outputs and a reason.
    if (row.status == 0) {
        EXPECT_EQ(last, 100);
        EXPECT_EQ(end.value(QStringLiteral("outputs")).toArray(), QJsonArray{path(QStringLiteral("a.out"))});
        // The same function the scripted service uses, applied to the same 20000 bytes.
        EXPECT_EQ(read(QStringLiteral("a.out")), zntest::ScriptedService::convert(QByteArray(20000, 'x')));
    } else {
        EXPECT_TRUE(end.value(QStringLiteral("outputs")).toArray().isEmpty());
        EXPECT_FALSE(end.value(QStringLiteral("reason")).toString().isEmpty());
    }
    // With events on standard output, the progress meant for people would be a duplicate on
    // standard error.
    EXPECT_FALSE(run.err.contains("% uploading")) << "no progress for people beside the events";
}

// Two runs of the same command, with and without a service behind the address.
INSTANTIATE_TEST_SUITE_P(Runs, CliJson,
                         ::testing::Values(JsonRow{"done", true, 0, "written", 0, ""},
                                           // No route answers: the start of the upload gets 404.
                                           JsonRow{"failed", false, 1, "failed", 0, "upload start failed"}),
                         zntest::RowName());

// --- errors in words ------------------------------------------------------------------------------

enum class Fault { Refused, UnknownHost, NoAnswer, UntrustedCertificate };

struct ErrorRow
{
    const char* name;
    // Chooses what is done to the address or the server before the run.
    Fault fault;
    // What follows the common beginning of the message: the fault in words and its number in
    // square brackets.
    const char* text;
};
ZNTEST_PRINT_ROW_AS_ITS_NAME(ErrorRow)

class CliErrorPhrases : public zntest::TableTest<CliTest, ErrorRow>
{
};

// Arranges one network fault and then runs the same command for each. The result is status 3 and a
// sentence that says what went wrong.
TEST_P(CliErrorPhrases, NetworkFailuresAreSaidInWordsWithTheirNumber)
{
    const ErrorRow& row = GetParam();
    QString url;
    // Starts with the secret, without which the run would end as a usage error before it used the
    // network.
    QMap<QString, QString> settings{{QStringLiteral("ZNTRANSFER_SECRET_KEY"), QStringLiteral("s")}};
    // Declared outside the switch so that the server lives until the run has ended. The service is
    // declared after it and therefore destroyed first.
    std::unique_ptr<zntest::TestServer> server;
    std::unique_ptr<zntest::ScriptedService> service;
    switch (row.fault) {
    // The server is a temporary and is gone at the end of the statement, which frees its port
    // while the address stays in `url`.
    case Fault::Refused: {
        // A port that was just free and nobody listens on any more.
        url = zntest::TestServer().url(QStringLiteral("/")).toString();
        break;
    }
    // The top-level name "invalid" is reserved and never resolves, so the test does not depend on
    // the network it runs in.
    case Fault::UnknownHost:
        url = QStringLiteral("http://no-such-host.invalid:8080");
        break;
    // The first request of a run is accepted and recorded but not answered for 30 s. With the time
    // limit at 1000 ms the run gives up long before, and the message says "no answer for 1 s".
    case Fault::NoAnswer:
        server = std::make_unique<zntest::TestServer>();
        server->on("PUT", QStringLiteral("/api/v5/upload"), [](const zntest::RecordedRequest&) {
            zntest::ScriptedResponse silent = zntest::ScriptedResponse::json({});
            silent.delayMs = heldReplyMs;
            return silent;
        });
        settings.insert(QStringLiteral("ZNTRANSFER_TIMEOUT_MS"), QStringLiteral("1000"));
        url = server->url(QStringLiteral("/")).toString();
        break;
    // A working service stands behind the certificate, so the handshake is the one thing that can
    // fail.
    case Fault::UntrustedCertificate:
        server = std::make_unique<zntest::TestServer>(zntest::TestServer::Tls::Untrusted);
        service = std::make_unique<zntest::ScriptedService>(*server);
        url = server->url(QStringLiteral("/")).toString();
        break;
    }
    const QString input = write(QStringLiteral("notes.txt"), "text\n");
    // serverOptions() belongs to another fixture and needs its server, so the options are written
    // out here with the address of the case.
    const CliRun run = runCli({QStringLiteral("--server"), url, QStringLiteral("--access-key"), QStringLiteral("k"), input,
                               QStringLiteral("-o"), path(QStringLiteral("notes.html"))},
                              settings);
    EXPECT_EQ(run.exitCode, 3) << describe(run);
    EXPECT_TRUE(run.err.contains("zntransfer: could not reach the service: " + QByteArray(row.text)))
        << run.err.toStdString();
    EXPECT_FALSE(run.err.contains("(11)")) << "no category numbers";
    // A network failure must leave no output and no part file.
    EXPECT_EQ(entries(), QStringList{QStringLiteral("notes.txt")});
}

// The numbers differ per fault, so a message that used one phrase for another fault would be
// noticed.
INSTANTIATE_TEST_SUITE_P(
    Faults, CliErrorPhrases,
    ::testing::Values(ErrorRow{"connectionRefused", Fault::Refused, "connection refused [1]"},
                      ErrorRow{"unknownHost", Fault::UnknownHost, "host not found [3]"},
                      ErrorRow{"noAnswer", Fault::NoAnswer, "no answer for 1 s [4]"},
                      // The number's meaning, then what the transport saw.
                      ErrorRow{"untrustedCertificate", Fault::UntrustedCertificate,
                               "TLS handshake failed [6]: SSL certificate problem: self-signed certificate"}),
    zntest::RowName());

// --- with a zn-convd process ----------------------------------------------------------------

class CliWithServer : public CliTest
{
protected:
    // Each test starts with a fresh zn-convd without extra options. Tests that need options stop
    // it and start another.
    void SetUp() override
    {
        CliTest::SetUp();
        startService({});
    }

    // The service must end by itself with 0 when asked to, and this is checked after each test. A
    // test that already stopped it loses nothing: the second stop finds no process, and the exit
    // data is still that of the last run.
    void TearDown() override
    {
        stopService();
        EXPECT_EQ(m_service.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(m_service.exitCode(), 0) << m_service.readAllStandardError().toStdString();
        CliTest::TearDown();
    }

    // Starts zn-convd with extra arguments and waits until it says where it listens. To use it
    // again, call stopService() first, as there is one process object.
    void startService(const QStringList& arguments)
    {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        // The secret goes through the environment on this side too, so it does not stand among the
        // arguments.
        environment.insert(QStringLiteral("ZNCONVD_SECRET_KEY"), serviceSecret);
        m_service.setProcessEnvironment(environment);
        // Port 0 lets the system choose a free one, so tests can run side by side. The real number
        // has to be read from the output.
        m_service.start(programPath(QStringLiteral("zn-convd")),
                        QStringList{QStringLiteral("--listen"), QStringLiteral("127.0.0.1:0"),
                                    QStringLiteral("--access-key"), serviceAccessKey}
                            + arguments);
        static const QRegularExpression listening(QStringLiteral("listening on (https?://127\\.0\\.0\\.1:\\d+)"));
        // Collected over several looks, because the line may arrive in pieces.
        QByteArray output;
        // Without this the address of an earlier service would still stand here and the check
        // below would pass for a start that failed.
        m_url.clear();
        // Also ends when the process has stopped, so a refused option or a missing program is
        // reported at once and not after 20 s.
        ASSERT_TRUE(waitUntil([&] {
            output += m_service.readAllStandardOutput();
            const QRegularExpressionMatch match = listening.match(QString::fromUtf8(output));
            m_url = match.captured(1);
            return match.hasMatch() || m_service.state() == QProcess::NotRunning;
        }));
        // Tells the two ways out of the wait apart: an empty address means the service ended
        // without listening, and its standard error says why.
        ASSERT_FALSE(m_url.isEmpty()) << m_service.readAllStandardError().toStdString();
    }

    // Asks the process to end, which is SIGTERM on Unix, and waits so that its exit status and the
    // rest of its log are there for the caller.
    void stopService()
    {
        m_service.terminate();
        m_service.waitForFinished(waitTimeoutMs);
    }

    // Converts a small Markdown file at the zn-convd process. The secret travels in a variable of
    // the test's choosing, named by --secret-key-env. `more` replaces the default output options
    // and does not add to them, so it has to name the output itself.
    CliRun convert(const QString& secret, QMap<QString, QString> settings = {}, const QStringList& more = {})
    {
        const QString input = write(QStringLiteral("notes.md"), "# Notes\n\n*first*\n");
        // `settings` was taken by value, so adding the secret does not change the caller's map.
        settings.insert(QStringLiteral("NOTES_SECRET"), secret);
        return runCli(QStringList{QStringLiteral("--server"), m_url, QStringLiteral("--access-key"), serviceAccessKey,
                                  QStringLiteral("--secret-key-env"), QStringLiteral("NOTES_SECRET"), input}
                          + (more.isEmpty() ? QStringList{QStringLiteral("-o"), path(QStringLiteral("notes.html"))} : more),
                      settings);
    }

    QProcess m_service;
    // The address with the port the system chose, valid until the service is stopped.
    QString m_url;
};

// The plain case that the other tests of this fixture vary. Heading and emphasis in the result
// show that the Markdown was converted and not merely copied.
TEST_F(CliWithServer, ConvertsWithTheSecretFromTheNamedVariable)
{
    const CliRun run = convert(serviceSecret);
    ASSERT_EQ(run.exitCode, 0) << describe(run);
    EXPECT_TRUE(read(QStringLiteral("notes.html")).contains("<h1 id=\"notes\">Notes</h1>\n<p><em>first</em></p>\n"));
}

TEST_F(CliWithServer, ConvertsOverHttpsWithTheGivenCertificate)
{
    // The service from SetUp() speaks plain HTTP and has to go before one with a certificate can
    // take its place.
    stopService();
    // The server's certificate and key lie beside the CA's file, so one known path leads to all
    // three.
    const QDir certificates = QFileInfo(zntest::TestServer::caFile()).absoluteDir();
    startService({QStringLiteral("--tls-cert"), certificates.filePath(QStringLiteral("trusted.pem")),
                  QStringLiteral("--tls-key"), certificates.filePath(QStringLiteral("trusted.key"))});
    // Makes sure the run below is a test of TLS and not of plain HTTP under another name.
    ASSERT_TRUE(m_url.startsWith(QLatin1String("https://"))) << m_url.toStdString();
    // The certificate is signed by the tests' own CA, which no system knows, so the run has to be
    // told of it.
    const CliRun run = convert(serviceSecret, {{QStringLiteral("ZNTRANSFER_CA_FILE"), zntest::TestServer::caFile()}});
    ASSERT_EQ(run.exitCode, 0) << describe(run);
    EXPECT_TRUE(read(QStringLiteral("notes.html")).contains("<h1 id=\"notes\">Notes</h1>"));
}

// A wrong secret shows at the start of the upload, so the document is not sent. The message
// carries the status and the service's own words, and the exit status 4 sets it apart from a
// service that cannot be reached.
TEST_F(CliWithServer, WrongSecretFailsAtTheFirstRequestWithTheServicesReason)
{
    const CliRun run = convert(QStringLiteral("not-the-secret"));
    EXPECT_EQ(run.exitCode, 4) << describe(run);
    EXPECT_TRUE(run.err.contains("zntransfer: upload start failed: the service refused the credentials [401]: "
                                 "the signature does not match the request"))
        << run.err.toStdString();
    EXPECT_EQ(entries(), QStringList{QStringLiteral("notes.md")});
}

// Here the document is sent and the service turns the conversion down, while the local service
// refuses before the upload. The exit status is 5 in both cases.
TEST_F(CliWithServer, UnknownConversionFailsWithTheServicesReason)
{
    const CliRun run = convert(serviceSecret, {}, {QStringLiteral("-o"), path(QStringLiteral("notes.xyz"))});
    EXPECT_EQ(run.exitCode, 5) << describe(run);
    EXPECT_TRUE(run.err.contains("zntransfer: conversion failed [unsupported]: cannot convert \"md\" to \"xyz\""))
        << run.err.toStdString();
    EXPECT_EQ(entries(), QStringList{QStringLiteral("notes.md")});
}

struct MissingSecretRow
{
    const char* name;
    const char* keyFileContent;  // null: the secret comes from the variable, which is empty
    // Tells an empty key file from a missing one; both rows have the same content.
    bool keyFileExists;
    // Names the variable or says what is wrong with the file, so the user knows where to put the
    // secret.
    const char* reported;
};
ZNTEST_PRINT_ROW_AS_ITS_NAME(MissingSecretRow)

using CliMissingSecret = zntest::TableTest<CliWithServer, MissingSecretRow>;

// Nothing can start without the secret, the user's to give: a usage error that names where
// it was looked for, and nothing is written.
TEST_P(CliMissingSecret, IsAUsageErrorAndNothingStarts)
{
    const MissingSecretRow& row = GetParam();
    // The directory does not exist yet. If the run created it before it looked for the secret, the
    // last check would find it.
    const QString outputDirectory = path(QStringLiteral("out"));
    const QStringList more{QStringLiteral("--output-dir"), outputDirectory, QStringLiteral("--to"), QStringLiteral("html")};
    CliRun run;
    // A test for null and not for emptiness: the empty string of "emptyFile" is a valid pointer
    // and goes this way, while "emptyVariable" goes the other.
    if (row.keyFileContent) {
        // The missing file is a name that is never written, so the run meets a path with nothing
        // behind it.
        const QString keyFile = row.keyFileExists ? write(QStringLiteral("key"), row.keyFileContent)
                                                  : path(QStringLiteral("no-key"));
        run = runCli(QStringList{QStringLiteral("--server"), m_url, QStringLiteral("--access-key"), serviceAccessKey,
                                 QStringLiteral("--secret-key-file"), keyFile,
                                 write(QStringLiteral("notes.md"), "# N\n")}
                     + more);
    } else {
        // The variable exists but is empty, which must count the same as no secret.
        run = convert(QString(), {}, more);
    }
    EXPECT_EQ(run.exitCode, 2) << describe(run);
    EXPECT_TRUE(run.err.contains(row.reported)) << run.err.toStdString();
    EXPECT_FALSE(QFileInfo::exists(outputDirectory));
}

// "blankLineFile" holds two spaces and a line end: blanks do not make a secret.
INSTANTIATE_TEST_SUITE_P(
    Sources, CliMissingSecret,
    ::testing::Values(MissingSecretRow{"emptyVariable", nullptr, false, "NOTES_SECRET holds no secret key"},
                      MissingSecretRow{"emptyFile", "", true, "holds no secret key"},
                      MissingSecretRow{"blankLineFile", "  \n", true, "holds no secret key"},
                      MissingSecretRow{"missingFile", "", false, "cannot read the secret key file"}),
    zntest::RowName());

// One line of zn-convd's log: a request and how it was answered.
struct LoggedRequest
{
    QString method;
    QString path;
    int status = 0;
    // Size of what the client sent, used to show that a repeated request carried the same amount.
    qint64 bytesIn = 0;
    qint64 bytesOut = 0;
    // Set when the service did its work but closed the connection before the reply, so the client
    // could not know.
    bool hungUp = false;
};

// Reads the log in its own order, which the retry test needs to find the request that follows a
// faulty one. Lines of another form are passed over.
QList<LoggedRequest> loggedRequests(const QByteArray& log)
{
    // MultilineOption makes the anchors match at each line of the log. For "zn-convd: POST /p 200
    // in 65536 B out 12 B 3 ms, hung up before the reply" it yields status 200, 65536 bytes in, 12
    // out and a last group that is not empty.
    static const QRegularExpression line(
        QStringLiteral("^zn-convd: (\\S+) (\\S+) (\\d{3}) in (\\d+) B out (\\d+) B \\d+ ms(, hung up before the reply)?$"),
        QRegularExpression::MultilineOption);
    QList<LoggedRequest> requests;
    for (auto it = line.globalMatch(QString::fromUtf8(log)); it.hasNext();) {
        const QRegularExpressionMatch match = it.next();
        // An optional group that took no part is captured as an empty text, so a line without the
        // remark gives false.
        requests.append({match.captured(1), match.captured(2), match.captured(3).toInt(),
                         match.captured(4).toLongLong(), match.captured(5).toLongLong(), !match.captured(6).isEmpty()});
    }
    return requests;
}

// A request the service carried out or refused with a status that may pass, once, on the way
// of a whole task: the module sends it again and the run ends as without the fault, only later.
struct RetryRow
{
    const char* name;
    // Passed to --fault as it stands: which kind of request, which one of them counted from 1, and
    // what happens to it.
    const char* fault;
    const char* method;       // of the request that met the fault
    // Has to match the whole path. The start of an upload and its end are both PUT and differ in
    // the path alone.
    const char* pathPattern;
    int retryAfterMs;         // what the fault asks the client to wait; 0: nothing
};
ZNTEST_PRINT_ROW_AS_ITS_NAME(RetryRow)

class CliRetries : public zntest::TableTest<CliWithServer, RetryRow>
{
};

// Lets one request of a whole transfer fail, checks that the user gets the exact result, and then
// reads the service's log to see that the request really failed and was sent again.
TEST_P(CliRetries, FaultThatPassesIsRetriedAndTheResultIsExact)
{
    constexpr int blockSize = 64 * 1024;
    // The fault is an option of the service, so the one from SetUp() is replaced.
    stopService();
    startService({QStringLiteral("--block-size"), QString::number(blockSize), QStringLiteral("--fault"),
                  QString::fromLatin1(GetParam().fault)});
    // Three blocks of 65536 bytes and 1234 more make 197842 bytes, so four blocks. That is why
    // "block:4" in the table is the last one and a partial one.
    QByteArray document(3 * blockSize + 1234, Qt::Uninitialized);
    // The same numbers in each run, as a fault in joining the blocks should be repeatable.
    QRandomGenerator generator(1414);
    generator.fillRange(reinterpret_cast<quint32*>(document.data()), document.size() / 4);
    const QString input = write(QStringLiteral("blocks.bin"), document);

    // Runs from just before the start to just after the end of the process, so it includes the
    // wait between the two attempts.
    QElapsedTimer timer;
    timer.start();
    const CliRun run = runCli({QStringLiteral("--server"), m_url, QStringLiteral("--access-key"), serviceAccessKey,
                               QStringLiteral("--secret-key-env"), QStringLiteral("NOTES_SECRET"), input,
                               QStringLiteral("-o"), path(QStringLiteral("copy.bin"))},
                              {{QStringLiteral("NOTES_SECRET"), serviceSecret}});
    const qint64 elapsedMs = timer.elapsed();
    // Printed for the log of the tests, as the time is checked from below only.
    std::printf("%s: the run took %lld ms\n", GetParam().name, static_cast<long long>(elapsedMs));
    ASSERT_EQ(run.exitCode, 0) << describe(run);
    // A block applied twice or left out after the fault would change the size or the content.
    EXPECT_TRUE(read(QStringLiteral("copy.bin")) == document);
    // With "retry-after=2" the run cannot be shorter than 2000 ms if it kept to the wait. The rows
    // with 0 ask for nothing.
    EXPECT_GE(elapsedMs, GetParam().retryAfterMs);

    // The log is read after the service has ended, so that the lines of the last requests are in
    // it.
    stopService();
    const QList<LoggedRequest> requests = loggedRequests(m_service.readAllStandardError());
    // Anchored, so that "/api/v5/upload" does not also match the path of a block. The name hides
    // the fixture's path() from here on.
    const QRegularExpression path(QRegularExpression::anchoredPattern(QString::fromLatin1(GetParam().pathPattern)));
    QList<LoggedRequest> ofKind;
    // Reduced to requests of the faulty kind, so that the next one in the list is the repeat,
    // whatever else came between them in the log.
    std::copy_if(requests.cbegin(), requests.cend(), std::back_inserter(ofKind), [&](const LoggedRequest& request) {
        return request.method == QLatin1String(GetParam().method) && path.match(request.path).hasMatch();
    });
    // The first request that was cut off or not answered with 200. A hang-up has to be looked at
    // by itself, because such a request can be logged with 200.
    const auto faulty = std::find_if(ofKind.cbegin(), ofKind.cend(), [](const LoggedRequest& request) {
        return request.hungUp || request.status != 200;
    });
    // These two checks depend on their order: the iterator may be moved on only when it is not the
    // end, and used only when the next is not the end either.
    ASSERT_NE(faulty, ofKind.cend()) << "the fault never met its request";
    ASSERT_NE(faulty + 1, ofKind.cend()) << "the faulty request was not sent again";
    const LoggedRequest& repeat = *(faulty + 1);
    EXPECT_EQ(repeat.status, 200);
    EXPECT_FALSE(repeat.hungUp);
    // The same path and size mean that the same request came again, not the next block or a new
    // upload.
    EXPECT_EQ(repeat.path, faulty->path);
    EXPECT_EQ(repeat.bytesIn, faulty->bytesIn);
    // A request that was carried out is answered as it would have been: the same reply.
    if (faulty->hungUp) {
        // For a hang-up alone, since a refusal has another reply than success. Equal sizes show
        // that the repeat was recognised and not answered as an error.
        EXPECT_EQ(repeat.bytesOut, faulty->bytesOut);
    }
}

// Two kinds of fault: a hang-up after the work was done, where the repeat must not do it twice,
// and a 503 with a wait, where nothing was done yet. The seconds in the fault and the milliseconds
// in the last column must agree.
INSTANTIATE_TEST_SUITE_P(
    Faults, CliRetries,
    ::testing::Values(
        RetryRow{"blockHungUpAfterItWasApplied", "block:2:hangup", "POST", "/api/v5/upload/[^/]+", 0},
        RetryRow{"lastBlockHungUpAfterItWasApplied", "block:4:hangup", "POST", "/api/v5/upload/[^/]+", 0},
        RetryRow{"endHungUpAfterTheUploadClosed", "end:1:hangup", "PUT", "/api/v5/upload/[^/]+", 0},
        RetryRow{"uploadStartRefusedWithRetryAfter", "upload:1:status=503,retry-after=2", "PUT", "/api/v5/upload", 2000},
        RetryRow{"blockRefusedWithRetryAfter", "block:3:status=503,retry-after=1", "POST", "/api/v5/upload/[^/]+", 1000},
        RetryRow{"queryHungUp", "query:1:hangup", "GET", "/api/v5/query/[^/]+", 0}),
    zntest::RowName());

// One way to hand over a secret, right or wrong, and one form of report.
struct SecretRow
{
    const char* name;
    bool fromFile;
    // A wrong secret makes the run report an error, which is where a careless message would be
    // likeliest to repeat it.
    bool rightSecret;
    bool json;
};
ZNTEST_PRINT_ROW_AS_ITS_NAME(SecretRow)

using CliSecrets = zntest::TableTest<CliWithServer, SecretRow>;

// Whether the run succeeds or not, and however it reports, the secret is never shown.
TEST_P(CliSecrets, SecretIsNeverInAnyOutput)
{
    const SecretRow& row = GetParam();
    // The wrong secret is a text of its own, so it can be told from the service's in the output.
    const QString secret = row.rightSecret ? serviceSecret : QStringLiteral("wrong-secret-for-this-service");
    // Written in each case but named on the command line only for a file row. The line end must
    // not count as part of the secret, or "fileRight" would be refused.
    const QString secretFile = write(QStringLiteral("secret"), secret.toUtf8() + '\n');
    // Given in full, because convert() leaves out its own -o as soon as `more` is not empty.
    QStringList more{QStringLiteral("-o"), path(QStringLiteral("notes.html"))};
    if (row.fromFile)
        more += {QStringLiteral("--secret-key-file"), secretFile};
    if (row.json)
        more.append(QStringLiteral("--json"));
    // The file rows cannot go through convert(), which passes --secret-key-env: two sources for
    // the secret are a usage error.
    const CliRun run = row.fromFile ? runCli(QStringList{QStringLiteral("--server"), m_url, QStringLiteral("--access-key"),
                                                         serviceAccessKey, write(QStringLiteral("notes.md"), "# N\n")}
                                                 + more)
                                    : convert(secret, {}, more);
    // Both outcomes have to be reached first; an output without the secret proves little if the
    // run ended for another reason.
    EXPECT_EQ(run.exitCode, row.rightSecret ? 0 : 4) << describe(run);
    // Both texts are looked for in both streams. With the right secret they are the same and the
    // second round repeats the first.
    for (const QString& shown : {serviceSecret, secret}) {
        EXPECT_FALSE(run.out.contains(shown.toUtf8())) << run.out.toStdString();
        EXPECT_FALSE(run.err.contains(shown.toUtf8())) << run.err.toStdString();
    }
}

// The rows with JSON use a wrong secret, so the event of the error is searched as well.
INSTANTIATE_TEST_SUITE_P(Sources, CliSecrets,
                         ::testing::Values(SecretRow{"environmentRight", false, true, false},
                                           SecretRow{"environmentWrong", false, false, false},
                                           SecretRow{"environmentWrongJson", false, false, true},
                                           SecretRow{"fileRight", true, true, false},
                                           SecretRow{"fileWrongJson", true, false, true}),
                         zntest::RowName());

// --- cancelled: signals and the deadline -------------------------------------------------------

#if !defined(Q_OS_WIN)

enum class Phase { Upload, Conversion };

struct SignalRow
{
    const char* name;
    int signalNumber;
    // Where the run stands when the signal comes, and with that which request has to cancel it.
    Phase phase;
    // By the convention of shells, 128 plus the signal's number: SIGINT is 2 and gives 130,
    // SIGTERM 15 gives 143, SIGHUP 1 gives 129.
    int exitCode;
};
ZNTEST_PRINT_ROW_AS_ITS_NAME(SignalRow)

class CliSignals : public zntest::TableTest<CliWithScriptedService, SignalRow>
{
protected:
    // Starts a run of a document of several blocks whose phase's replies the service holds.
    void startHeld(QProcess& cli, Phase phase)
    {
        // One phase's requests are held and the rest are answered normally, so the run gets just
        // as far as wanted. This must stand before startService(), or the service's own route
        // would answer first.
        if (phase == Phase::Upload)
            holdReplies("POST", QStringLiteral("/api/v5/upload/([^/]+)"));
        else
            holdReplies("GET", QStringLiteral("/api/v5/query/([^/]+)"));
        startService();
        // Several blocks, so that the upload is not over with the first one.
        const QString input = write(QStringLiteral("notes.txt"), QByteArray(20000, 'n'));
        startCli(cli, serverOptions() + QStringList{input, QStringLiteral("-o"), path(QStringLiteral("notes.html"))},
                 secret());
        // Waits for the held request itself. A signal sent on a guess of time could reach the run
        // before or after the phase in question.
        const QByteArray held = phase == Phase::Upload ? "POST" : "GET";
        const QByteArray heldPath = phase == Phase::Upload ? "/api/v5/upload/" : "/api/v5/query/";
        // On failure the run's messages so far are shown, which tell how far it got.
        ASSERT_TRUE(waitUntil([&] { return sawRequest(*m_server, held, heldPath); }))
            << cli.readAllStandardError().toStdString();
    }

    // An upload is given up at its own address and a conversion at the address for cancelling. U1
    // and J1 have to agree with the names that ScriptedService hands out.
    static QByteArray cancelPath(Phase phase) { return phase == Phase::Upload ? "/api/v5/upload/U1" : "/api/v5/cancel/J1"; }
};

// The run must turn a signal into an orderly end: tell the service, remove its files, then exit
// with the status a shell expects.
TEST_P(CliSignals, SignalCancelsWithTheServiceRemovesEveryFileAndExitsWithItsStatus)
{
    const SignalRow& row = GetParam();
    QProcess cli;
    startHeld(cli, row.phase);
    // An ASSERT that fails in startHeld() leaves that function only. Going on would be harmful:
    // without a child processId() is 0, and kill() with 0 signals this program's own process
    // group.
    ASSERT_FALSE(HasFatalFailure());
    ::kill(static_cast<pid_t>(cli.processId()), row.signalNumber);
    const CliRun run = finish(cli);
    ASSERT_TRUE(run.finished);
    // Shows that the signal was handled. A process killed by it would be reported as crashed, with
    // its files left behind.
    ASSERT_EQ(run.exitStatus, QProcess::NormalExit);
    EXPECT_EQ(run.exitCode, row.exitCode) << describe(run);
    EXPECT_TRUE(run.err.contains("zntransfer: cancelled")) << run.err.toStdString();
    // Looked up after the run has ended, when its requests are all recorded.
    EXPECT_TRUE(sawRequest(*m_server, "DELETE", cancelPath(row.phase)));
    EXPECT_EQ(entries(), QStringList{QStringLiteral("notes.txt")});
}

// Three signals in two phases; the status depends on the signal and the cancel request on the
// phase.
INSTANTIATE_TEST_SUITE_P(
    Signals, CliSignals,
    ::testing::Values(SignalRow{"interruptDuringUpload", SIGINT, Phase::Upload, 130},
                      SignalRow{"terminateDuringUpload", SIGTERM, Phase::Upload, 143},
                      SignalRow{"hangUpDuringUpload", SIGHUP, Phase::Upload, 129},
                      SignalRow{"interruptDuringConversion", SIGINT, Phase::Conversion, 130},
                      SignalRow{"terminateDuringConversion", SIGTERM, Phase::Conversion, 143},
                      SignalRow{"hangUpDuringConversion", SIGHUP, Phase::Conversion, 129}),
    zntest::RowName());

// A second signal does not wait for the service to confirm the cancel, and still leaves nothing.
TEST_F(CliWithScriptedService, SecondSignalQuitsAtOnceAndStillRemovesThePartFile)
{
    // Two replies are held: the query keeps the conversion going, and the DELETE keeps the first
    // signal's cancel unconfirmed, so the run is still waiting when the second signal comes.
    holdReplies("GET", QStringLiteral("/api/v5/query/([^/]+)"));
    holdReplies("DELETE", QStringLiteral("/api/v5/cancel/([^/]+)"));
    startService();
    const QString input = write(QStringLiteral("notes.txt"), "to be cancelled\n");
    QProcess cli;
    startCli(cli, serverOptions() + QStringList{input, QStringLiteral("-o"), path(QStringLiteral("notes.html"))}, secret());
    // The conversion has begun once its state is asked for, so the first signal finds something to
    // cancel.
    ASSERT_TRUE(waitUntil([&] { return sawRequest(*m_server, "GET", "/api/v5/query/"); }));
    ::kill(static_cast<pid_t>(cli.processId()), SIGINT);
    // The second signal waits for the DELETE to arrive. Sent at once, it might come before the
    // first was acted on, and the test would be of something else.
    ASSERT_TRUE(waitUntil([&] { return sawRequest(*m_server, "DELETE", "/api/v5/cancel/J1"); }));
    ::kill(static_cast<pid_t>(cli.processId()), SIGTERM);
    const CliRun run = finish(cli);
    ASSERT_TRUE(run.finished);
    // The status is that of the first signal, SIGINT, although SIGTERM ended the wait and would
    // give 143 by itself.
    EXPECT_EQ(run.exitCode, 130) << describe(run);
    EXPECT_TRUE(run.err.contains("quit without waiting for the service")) << run.err.toStdString();
    EXPECT_EQ(entries(), QStringList{QStringLiteral("notes.txt")});
}

// The result is readable by its owner alone while it arrives, and gone when the run is cancelled.
TEST_F(CliWithScriptedService, PartFileIsPrivateWhileTheResultArrives)
{
    // The download is held, so the part file is there and stays while the test looks at it.
    holdReplies("GET", QStringLiteral("/api/v5/download/([^/]+)/([^/]+)"));
    startService();
    const QString input = write(QStringLiteral("notes.txt"), "private result\n");
    QProcess cli;
    startCli(cli, serverOptions() + QStringList{input, QStringLiteral("-o"), path(QStringLiteral("notes.html"))}, secret());
    // The run asks for the result at this point, and the check that follows expects the file to
    // exist by then.
    ASSERT_TRUE(waitUntil([&] { return sawRequest(*m_server, "GET", "/api/v5/download/"); }));
    // The part file lies beside the output, hidden by its dot and with a varying piece in its
    // name, so it is found by pattern and with the Hidden filter.
    const QStringList partFiles = QDir(m_directory.path()).entryList({QStringLiteral(".notes.html.*.part")}, QDir::Files | QDir::Hidden);
    // One exactly: none would leave first() without a value, and two would mean a leftover.
    ASSERT_EQ(partFiles.size(), 1) << entries().join(QLatin1Char(' ')).toStdString();
    struct stat status = {};
    ASSERT_EQ(::stat(QFile::encodeName(path(partFiles.first())).constData(), &status), 0);
    // The mask drops the type bits and keeps the permissions. 0600 has to hold already during the
    // transfer; setting it at the end would leave the result readable by others until then.
    EXPECT_EQ(status.st_mode & 07777, 0600u);
    ::kill(static_cast<pid_t>(cli.processId()), SIGTERM);
    const CliRun run = finish(cli);
    // The held download does not keep the signal from ending the run, and the part file goes with
    // it.
    EXPECT_EQ(run.exitCode, 143) << describe(run);
    EXPECT_EQ(entries(), QStringList{QStringLiteral("notes.txt")});
}

// Standard input that never ends does not keep an interrupt from ending the run cleanly.
TEST_F(CliTest, InterruptWhileStandardInputIsStillOpenEndsTheRunAndRemovesTheCopy)
{
    QProcess cli;
    // startCli() and not runCli(), since that one closes the input. Here it stays open for the
    // whole run.
    startCli(cli, {QStringLiteral("-"), QStringLiteral("--from"), QStringLiteral("md"), QStringLiteral("-o"),
                   path(QStringLiteral("piped.html"))});
    cli.write("# Only the start of a document\n");
    // The run keeps its copy of standard input somewhere below TMPDIR, in a directory whose name
    // the test does not know, so it searches downwards. A size above 0 means that reading has
    // begun.
    const auto copyExists = [this] {
        QDirIterator copies(m_cliTemporary.path(), {QStringLiteral("stdin.md")}, QDir::Files, QDirIterator::Subdirectories);
        return copies.hasNext() && QFileInfo(copies.next()).size() > 0;
    };
    // The signal has to come in the middle of reading, neither before the copy exists nor after
    // the end of the input.
    ASSERT_TRUE(waitUntil(copyExists)) << cli.readAllStandardError().toStdString();
    ::kill(static_cast<pid_t>(cli.processId()), SIGINT);
    const CliRun run = finish(cli);
    ASSERT_TRUE(run.finished);
    EXPECT_EQ(run.exitCode, 130) << describe(run);
    // The message names the moment, as there is no transfer to be cancelled yet.
    EXPECT_TRUE(run.err.contains("interrupted while reading standard input")) << run.err.toStdString();
    // Covers the user's directory; that the copy is gone from TMPDIR is checked by TearDown().
    EXPECT_TRUE(entries().isEmpty()) << entries().join(QLatin1Char(' ')).toStdString();
}

#endif

TEST_F(CliWithScriptedService, DeadlineCancelsWithTheServiceAndExitsWithItsOwnStatus)
{
    // The conversion stays unfinished for 30 s, so the limit of one second below is reached first.
    holdReplies("GET", QStringLiteral("/api/v5/query/([^/]+)"));
    startService();
    const QString input = write(QStringLiteral("notes.txt"), "slow\n");
    // --timeout counts in seconds, while ZNTRANSFER_TIMEOUT_MS, which limits the wait for one
    // answer, counts in milliseconds.
    const CliRun run = runCli(serverOptions() + QStringList{input, QStringLiteral("--timeout"), QStringLiteral("1"),
                                                            QStringLiteral("--json"), QStringLiteral("-o"),
                                                            path(QStringLiteral("notes.html"))},
                              secret());
    ASSERT_TRUE(run.finished);
    // A status of its own lets a script tell a run out of time from one that failed or was
    // interrupted.
    EXPECT_EQ(run.exitCode, 124) << describe(run);
    EXPECT_TRUE(run.err.contains("zntransfer: no result after 1 s: cancelling")) << run.err.toStdString();
    // The DELETE is not held, so the cancel can be confirmed, and the event shows that the run
    // waited for it.
    EXPECT_TRUE(run.out.contains("{\"event\":\"cancel_finished\"}")) << run.out.toStdString();
    // The end event has its own word for this as well, for readers of the events who do not see
    // the exit status.
    EXPECT_TRUE(run.out.contains("\"outcome\":\"timed out\"")) << run.out.toStdString();
    EXPECT_TRUE(sawRequest(*m_server, "DELETE", "/api/v5/cancel/J1"));
    EXPECT_EQ(entries(), QStringList{QStringLiteral("notes.txt")});
}

} // namespace
