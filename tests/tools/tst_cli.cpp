// zntransfer end to end: the built program, the real module it loads, and either its
// embedded service, a zn-convd process or a scripted loopback service.

#include "support/ScriptedService.h"
#include "support/TestServer.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <csignal>
#include <functional>

#if !defined(Q_OS_WIN)
#  include <fcntl.h>
#  include <unistd.h>
#endif

namespace {

constexpr int runTimeoutMs = 120000;
constexpr int waitTimeoutMs = 20000;
const QString serviceSecret = QStringLiteral("cli-test-secret-42");
const QString serviceAccessKey = QStringLiteral("cli-key");

QString programPath(const QString& name)
{
#if defined(Q_OS_WIN)
    return QFileInfo(QStringLiteral(ZN_MODULE_PATH)).absoluteDir().filePath(name + QStringLiteral(".exe"));
#else
    return QFileInfo(QStringLiteral(ZN_MODULE_PATH)).absoluteDir().filePath(name);
#endif
}

struct CliRun
{
    bool finished = false;
    QProcess::ExitStatus exitStatus = QProcess::CrashExit;
    int exitCode = -1;
    QByteArray out;
    QByteArray err;
};

QProcessEnvironment cliEnvironment(const QMap<QString, QString>& extra = {})
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.remove(QStringLiteral("ZNTRANSFER_MODULE"));
    for (auto it = extra.cbegin(); it != extra.cend(); ++it)
        environment.insert(it.key(), it.value());
    return environment;
}

void startCli(QProcess& process, const QStringList& arguments, const QProcessEnvironment& environment)
{
    process.setProcessEnvironment(environment);
    process.start(programPath(QStringLiteral("zntransfer")), arguments);
}

CliRun finish(QProcess& process)
{
    CliRun run;
    run.finished = process.waitForFinished(runTimeoutMs);
    run.exitStatus = process.exitStatus();
    run.exitCode = process.exitCode();
    run.out = process.readAllStandardOutput();
    run.err = process.readAllStandardError();
    return run;
}

CliRun runCli(const QStringList& arguments, const QProcessEnvironment& environment = cliEnvironment())
{
    QProcess process;
    startCli(process, arguments, environment);
    return finish(process);
}

bool waitUntil(const std::function<bool()>& condition, int timeoutMs = waitTimeoutMs)
{
    const QDeadlineTimer deadline(timeoutMs);
    while (!condition()) {
        if (deadline.hasExpired())
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return true;
}

class CliTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_directory.isValid());
        ASSERT_TRUE(QFileInfo(programPath(QStringLiteral("zntransfer"))).isExecutable())
            << "zntransfer is missing next to the module; build every target first";
    }

    QString path(const QString& name) const { return m_directory.filePath(name); }

    QString write(const QString& name, const QByteArray& content) const
    {
        QFile file(path(name));
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(content);
        return file.fileName();
    }

    QByteArray read(const QString& name) const
    {
        QFile file(path(name));
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }

    // What the directory holds; a part file left behind would show here.
    QStringList entries() const
    {
        return QDir(m_directory.path()).entryList(QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot, QDir::Name);
    }

    QTemporaryDir m_directory;
};

std::string describe(const CliRun& run)
{
    return "exit " + std::to_string(run.exitCode) + ", stderr: " + run.err.toStdString();
}

// --- with the embedded service --------------------------------------------------------------

TEST_F(CliTest, TextBecomesHtmlThroughTheEmbeddedService)
{
    const QString input = write(QStringLiteral("notes.txt"), "1 < 2 & \"three\"\nsecond line\n");
    const CliRun run = runCli({input, path(QStringLiteral("notes.html"))});
    ASSERT_TRUE(run.finished);
    ASSERT_EQ(run.exitStatus, QProcess::NormalExit);
    ASSERT_EQ(run.exitCode, 0) << describe(run);
    EXPECT_EQ(read(QStringLiteral("notes.html")).toStdString(),
              "<!DOCTYPE html>\n<html>\n<head>\n<meta charset=\"utf-8\" />\n<title>Document</title>\n</head>\n<body>\n"
              "<pre>1 &lt; 2 &amp; &quot;three&quot;\nsecond line\n</pre>\n</body>\n</html>\n");
    EXPECT_EQ(entries(), (QStringList{QStringLiteral("notes.html"), QStringLiteral("notes.txt")}));

    // Not a terminal: one line per tenth reached, rising, ending at 100.
    static const QRegularExpression progressLine(QStringLiteral("^zntransfer: (\\d+)%$"));
    QList<int> shown;
    for (const QByteArray& line : run.err.split('\n')) {
        const QRegularExpressionMatch match = progressLine.match(QString::fromUtf8(line));
        if (match.hasMatch())
            shown.append(match.captured(1).toInt());
    }
    ASSERT_FALSE(shown.isEmpty()) << run.err.toStdString();
    EXPECT_EQ(shown.last(), 100);
    for (int i = 1; i < shown.size(); ++i)
        EXPECT_GT(shown.at(i) / 10, shown.at(i - 1) / 10) << run.err.toStdString();
}

#if !defined(Q_OS_WIN)
// A terminal gets one line, redrawn in place, and a line end when it is done.
TEST_F(CliTest, TerminalShowsOneRedrawnProgressLine)
{
    const int terminal = ::posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(terminal, 0);
    ASSERT_EQ(::grantpt(terminal), 0);
    ASSERT_EQ(::unlockpt(terminal), 0);
    const QString input = write(QStringLiteral("notes.txt"), "text\n");
    QProcess process;
    process.setStandardErrorFile(QString::fromLatin1(::ptsname(terminal)));
    startCli(process, {input, path(QStringLiteral("notes.html"))}, cliEnvironment());
    const CliRun run = finish(process);
    EXPECT_EQ(run.exitCode, 0);

    ::fcntl(terminal, F_SETFL, O_NONBLOCK);
    QByteArray shown;
    char buffer[4096];
    for (ssize_t got; (got = ::read(terminal, buffer, sizeof buffer)) > 0;)
        shown.append(buffer, static_cast<int>(got));
    ::close(terminal);
    EXPECT_TRUE(shown.startsWith("\r[")) << shown.toStdString();
    EXPECT_TRUE(shown.contains("[##############################] 100%")) << shown.toStdString();
    EXPECT_EQ(shown.count('\n'), 1) << shown.toStdString();
    EXPECT_FALSE(shown.contains("zntransfer: ")) << shown.toStdString();
}
#endif

// Runs started in the same second must not share the module's staging names.
TEST_F(CliTest, RunsSideBySideDoNotDisturbEachOther)
{
    constexpr int runs = 4;
    QProcess processes[runs];
    for (int i = 0; i < runs; ++i) {
        const QString input = write(QStringLiteral("in%1.txt").arg(i), "document " + QByteArray::number(i) + '\n');
        startCli(processes[i], {input, path(QStringLiteral("out%1.txt").arg(i))}, cliEnvironment());
    }
    for (int i = 0; i < runs; ++i) {
        const CliRun run = finish(processes[i]);
        EXPECT_EQ(run.exitCode, 0) << describe(run);
        EXPECT_EQ(read(QStringLiteral("out%1.txt").arg(i)), "document " + QByteArray::number(i) + '\n');
    }
}

TEST_F(CliTest, FormatOptionWinsOverTheOutputSuffix)
{
    const QString input = write(QStringLiteral("table.csv"), "a,b\n1,2\n");
    const CliRun run = runCli({QStringLiteral("--to"), QStringLiteral("json"), input, path(QStringLiteral("table.out"))});
    ASSERT_EQ(run.exitCode, 0) << describe(run);
    EXPECT_EQ(read(QStringLiteral("table.out")), QByteArray("[\n{\"a\":\"1\",\"b\":\"2\"}\n]\n"));
}

TEST_F(CliTest, LargeDocumentRoundTripsByteForByte)
{
    QByteArray document(20 * 1024 * 1024 + 12345, Qt::Uninitialized);
    QRandomGenerator generator(20240101);
    generator.fillRange(reinterpret_cast<quint32*>(document.data()), document.size() / 4);
    const QString input = write(QStringLiteral("large.txt"), document);
    const CliRun run = runCli({input, path(QStringLiteral("copy.txt"))});
    ASSERT_EQ(run.exitCode, 0) << describe(run);
    const QByteArray copy = read(QStringLiteral("copy.txt"));
    ASSERT_EQ(copy.size(), document.size());
    EXPECT_TRUE(copy == document);
}

TEST_F(CliTest, UnsupportedFormatFailsWithTheServicesReason)
{
    const QString input = write(QStringLiteral("notes.txt"), "text\n");
    const CliRun run = runCli({input, path(QStringLiteral("notes.xyz"))});
    ASSERT_TRUE(run.finished);
    EXPECT_EQ(run.exitCode, 1) << describe(run);
    EXPECT_TRUE(run.err.contains("conversion failed (12), code unsupported: cannot convert \"txt\" to \"xyz\""))
        << run.err.toStdString();
    EXPECT_EQ(entries(), QStringList{QStringLiteral("notes.txt")});
}

TEST_F(CliTest, FailedRunLeavesAnExistingOutputAlone)
{
    const QString input = write(QStringLiteral("notes.txt"), "text\n");
    write(QStringLiteral("notes.xyz"), "what was there before");
    const CliRun run = runCli({input, path(QStringLiteral("notes.xyz"))});
    EXPECT_EQ(run.exitCode, 1) << describe(run);
    EXPECT_EQ(read(QStringLiteral("notes.xyz")), QByteArray("what was there before"));
    EXPECT_EQ(entries(), (QStringList{QStringLiteral("notes.txt"), QStringLiteral("notes.xyz")}));
}

TEST_F(CliTest, SuccessfulRunReplacesAnExistingOutput)
{
    const QString input = write(QStringLiteral("a.txt"), "new\n");
    write(QStringLiteral("a.txt.copy"), "old content, longer than the new one");
    const CliRun run = runCli({QStringLiteral("--to"), QStringLiteral("txt"), input, path(QStringLiteral("a.txt.copy"))});
    ASSERT_EQ(run.exitCode, 0) << describe(run);
    EXPECT_EQ(read(QStringLiteral("a.txt.copy")), QByteArray("new\n"));
}

TEST_F(CliTest, MissingInputIsReported)
{
    const CliRun run = runCli({path(QStringLiteral("absent.txt")), path(QStringLiteral("out.html"))});
    EXPECT_EQ(run.exitCode, 1) << describe(run);
    EXPECT_TRUE(run.err.contains("cannot read")) << run.err.toStdString();
    EXPECT_TRUE(entries().isEmpty());
}

TEST_F(CliTest, ModuleNamedByTheEnvironmentMustExist)
{
    const QString input = write(QStringLiteral("notes.txt"), "text\n");
    const CliRun run = runCli({input, path(QStringLiteral("notes.html"))},
                              cliEnvironment({{QStringLiteral("ZNTRANSFER_MODULE"), path(QStringLiteral("libnone.so"))}}));
    EXPECT_EQ(run.exitCode, 1) << describe(run);
    EXPECT_TRUE(run.err.contains("no transfer module found")) << run.err.toStdString();
    EXPECT_EQ(entries(), QStringList{QStringLiteral("notes.txt")});
}

TEST_F(CliTest, ModuleNamedByTheEnvironmentIsUsed)
{
    const QString input = write(QStringLiteral("notes.txt"), "text\n");
    const CliRun run = runCli({input, path(QStringLiteral("notes.html"))},
                              cliEnvironment({{QStringLiteral("ZNTRANSFER_MODULE"), QStringLiteral(ZN_MODULE_PATH)}}));
    EXPECT_EQ(run.exitCode, 0) << describe(run);
}

struct UsageRow
{
    const char* name;
    QStringList arguments;
};

class CliUsage : public CliTest, public ::testing::WithParamInterface<UsageRow>
{
};

TEST_P(CliUsage, UnusableCommandLineIsRefusedBeforeAnyWork)
{
    const CliRun run = runCli(GetParam().arguments);
    ASSERT_TRUE(run.finished);
    EXPECT_EQ(run.exitCode, 2) << describe(run);
    EXPECT_TRUE(run.err.startsWith("zntransfer: ")) << run.err.toStdString();
}

INSTANTIATE_TEST_SUITE_P(
    CommandLines, CliUsage,
    ::testing::Values(UsageRow{"nothing", {}},
                      UsageRow{"inputOnly", {"in.txt"}},
                      UsageRow{"threeFiles", {"in.txt", "out.html", "more.html"}},
                      UsageRow{"outputWithoutSuffix", {"in.txt", "out"}},
                      UsageRow{"unknownOption", {"--fast", "in.txt", "out.html"}},
                      UsageRow{"serverOfAnotherScheme", {"--server", "ftp://127.0.0.1/", "--access-key", "k", "in.txt", "out.html"}},
                      UsageRow{"serverWithoutAccessKey", {"--server", "http://127.0.0.1:1", "in.txt", "out.html"}},
                      UsageRow{"serverWithPath", {"--server", "http://127.0.0.1:1/api", "--access-key", "k", "in.txt", "out.html"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(CliTest, HelpNamesTheOptions)
{
    const CliRun run = runCli({QStringLiteral("--help")});
    EXPECT_EQ(run.exitCode, 0);
    for (const char* option : {"--server", "--to", "--access-key", "--secret-key-env"})
        EXPECT_TRUE(run.out.contains(option)) << option;
}

// --- with a zn-convd process ----------------------------------------------------------------

class CliWithServer : public CliTest
{
protected:
    void SetUp() override
    {
        CliTest::SetUp();
        startService({});
    }

    void TearDown() override
    {
        stopService();
        EXPECT_EQ(m_service.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(m_service.exitCode(), 0) << m_service.readAllStandardError().toStdString();
    }

    void startService(const QStringList& arguments)
    {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("ZNCONVD_SECRET_KEY"), serviceSecret);
        m_service.setProcessEnvironment(environment);
        m_service.start(programPath(QStringLiteral("zn-convd")),
                        QStringList{QStringLiteral("--listen"), QStringLiteral("127.0.0.1:0"),
                                    QStringLiteral("--access-key"), serviceAccessKey}
                            + arguments);
        static const QRegularExpression listening(QStringLiteral("listening on (https?://127\\.0\\.0\\.1:\\d+)"));
        QByteArray output;
        m_url.clear();
        ASSERT_TRUE(waitUntil([&] {
            output += m_service.readAllStandardOutput();
            const QRegularExpressionMatch match = listening.match(QString::fromUtf8(output));
            m_url = match.captured(1);
            return match.hasMatch() || m_service.state() == QProcess::NotRunning;
        }));
        ASSERT_FALSE(m_url.isEmpty()) << m_service.readAllStandardError().toStdString();
    }

    void stopService()
    {
        m_service.terminate();
        m_service.waitForFinished(waitTimeoutMs);
    }

    CliRun convert(const QString& secret, QMap<QString, QString> environment = {})
    {
        const QString input = write(QStringLiteral("notes.md"), "# Notes\n\n*first*\n");
        environment.insert(QStringLiteral("NOTES_SECRET"), secret);
        return runCli({QStringLiteral("--server"), m_url, QStringLiteral("--access-key"), serviceAccessKey,
                       QStringLiteral("--secret-key-env"), QStringLiteral("NOTES_SECRET"), input,
                       path(QStringLiteral("notes.html"))},
                      cliEnvironment(environment));
    }

    QProcess m_service;
    QString m_url;
};

TEST_F(CliWithServer, ConvertsWithTheSecretFromTheNamedVariable)
{
    const CliRun run = convert(serviceSecret);
    ASSERT_EQ(run.exitCode, 0) << describe(run);
    EXPECT_TRUE(read(QStringLiteral("notes.html")).contains("<h1>Notes</h1>\n<p><em>first</em></p>\n"));
    EXPECT_FALSE(run.out.contains(serviceSecret.toUtf8()) || run.err.contains(serviceSecret.toUtf8()));
}

TEST_F(CliWithServer, ConvertsOverHttpsWithTheGivenCertificate)
{
    stopService();
    const QDir certificates = QFileInfo(zntest::TestServer::caFile()).absoluteDir();
    startService({QStringLiteral("--tls-cert"), certificates.filePath(QStringLiteral("trusted.pem")),
                  QStringLiteral("--tls-key"), certificates.filePath(QStringLiteral("trusted.key"))});
    ASSERT_TRUE(m_url.startsWith(QLatin1String("https://"))) << m_url.toStdString();
    const CliRun run = convert(serviceSecret, {{QStringLiteral("ZNTRANSFER_CA_FILE"), zntest::TestServer::caFile()}});
    ASSERT_EQ(run.exitCode, 0) << describe(run);
    EXPECT_TRUE(read(QStringLiteral("notes.html")).contains("<h1>Notes</h1>"));
}

TEST_F(CliWithServer, WrongSecretFailsAtTheFirstRequestWithTheServicesReason)
{
    const QString wrongSecret = QStringLiteral("not-the-secret");
    const CliRun run = convert(wrongSecret);
    EXPECT_EQ(run.exitCode, 1) << describe(run);
    EXPECT_TRUE(run.err.contains("upload start failed (0), code 401: the signature does not match the request"))
        << run.err.toStdString();
    for (const QString& secret : {serviceSecret, wrongSecret})
        EXPECT_FALSE(run.out.contains(secret.toUtf8()) || run.err.contains(secret.toUtf8()));
    EXPECT_EQ(entries(), QStringList{QStringLiteral("notes.md")});
}

TEST_F(CliWithServer, EmptySecretVariableIsReported)
{
    const CliRun run = convert(QString());
    EXPECT_EQ(run.exitCode, 1) << describe(run);
    EXPECT_TRUE(run.err.contains("NOTES_SECRET holds no secret key")) << run.err.toStdString();
}

// --- interrupted ------------------------------------------------------------------------------

#if !defined(Q_OS_WIN)

TEST_F(CliTest, InterruptCancelsTheJobWithTheServiceAndExits130)
{
    zntest::TestServer server;
    server.on("GET", QStringLiteral("/api/v5/query/([^/]+)"), [](const zntest::RecordedRequest&) {
        zntest::ScriptedResponse running = zntest::ScriptedResponse::json({{QStringLiteral("progress"), 10}});
        running.delayMs = 2000;
        return running;
    });
    zntest::ScriptedService service(server);
    const auto sawRequest = [&server](const QByteArray& method, const QByteArray& pathStart) {
        const QList<zntest::RecordedRequest> requests = server.requests();
        return std::any_of(requests.cbegin(), requests.cend(), [&](const zntest::RecordedRequest& r) {
            return r.method == method && r.path.startsWith(pathStart);
        });
    };

    const QString input = write(QStringLiteral("notes.txt"), "to be cancelled\n");
    QProcess cli;
    startCli(cli,
             {QStringLiteral("--server"), server.url(QStringLiteral("/")).toString(), QStringLiteral("--access-key"),
              QStringLiteral("k"), input, path(QStringLiteral("notes.html"))},
             cliEnvironment({{QStringLiteral("ZNTRANSFER_SECRET_KEY"), QStringLiteral("s")}}));
    ASSERT_TRUE(waitUntil([&] { return sawRequest("GET", "/api/v5/query/"); })) << cli.readAllStandardError().toStdString();

    ::kill(static_cast<pid_t>(cli.processId()), SIGINT);
    const CliRun run = finish(cli);
    ASSERT_TRUE(run.finished);
    ASSERT_EQ(run.exitStatus, QProcess::NormalExit);
    EXPECT_EQ(run.exitCode, 130) << describe(run);
    EXPECT_TRUE(run.err.contains("zntransfer: cancelled")) << run.err.toStdString();
    EXPECT_TRUE(sawRequest("DELETE", "/api/v5/cancel/J1"));
    EXPECT_EQ(entries(), QStringList{QStringLiteral("notes.txt")});
}
#endif

} // namespace
