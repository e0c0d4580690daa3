// zntransfer's settings end to end: options from the environment and from the config file
// and their precedence, the refusal of settings it cannot use (as words or as JSON), the
// formats it is told or lists, and what it writes to a terminal. The built program, the real
// module, a zn-convd of its own or a scripted service on loopback; every run has a config
// directory and a home of its own, so no setting of the machine's user reaches it.

#include "support/CliRun.h"
#include "support/Programs.h"
#include "support/ScriptedService.h"
#include "support/TableRows.h"
#include "support/TestServer.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QSet>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <memory>

#if !defined(Q_OS_WIN)
#  include <fcntl.h>
#  include <unistd.h>
#endif

namespace {

constexpr int runTimeoutMs = 120000;

using zntest::CliRun;
using zntest::describe;
using zntest::jsonLines;
using zntest::programPath;

CliRun finish(QProcess& process)
{
    return zntest::finishRun(process, runTimeoutMs);
}

QList<QJsonObject> eventsNamed(const QList<QJsonObject>& events, const QString& name)
{
    QList<QJsonObject> named;
    for (const QJsonObject& event : events) {
        if (event.value(QStringLiteral("event")).toString() == name)
            named.append(event);
    }
    return named;
}

bool showsProgress(const QByteArray& err)
{
    return QRegularExpression(QStringLiteral("\\d+% (uploading|converting|downloading|done)"))
        .match(QString::fromUtf8(err))
        .hasMatch();
}

class CliSettings : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_directory.isValid() && m_configHome.isValid() && m_home.isValid() && m_cliTemporary.isValid());
        ASSERT_TRUE(QFileInfo(programPath(QStringLiteral("zntransfer"))).isExecutable());
    }

    // The rows write DIR/ for the test's directory, URL for the scripted service's address and
    // CONFIG for the config file's path.
    virtual QString expand(QString text) const
    {
        return text.replace(QStringLiteral("DIR/"), m_directory.path() + QLatin1Char('/'))
            .replace(QStringLiteral("CONFIG"), configPath());
    }

    QStringList expand(const QStringList& texts) const
    {
        QStringList expanded;
        for (const QString& text : texts)
            expanded.append(expand(text));
        return expanded;
    }

    QProcessEnvironment environment(const QMap<QString, QString>& extra) const
    {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        for (const QString& name : environment.keys()) {
            if (name.startsWith(QLatin1String("ZNTRANSFER_")))
                environment.remove(name);
        }
        environment.insert(QStringLiteral("XDG_CONFIG_HOME"), m_configHome.path());
        environment.insert(QStringLiteral("HOME"), m_home.path());
        environment.insert(QStringLiteral("TMPDIR"), m_cliTemporary.path());
        environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), m_runtimeDirectory.path());
        for (auto it = extra.cbegin(); it != extra.cend(); ++it)
            environment.insert(it.key(), expand(it.value()));
        return environment;
    }

    void startCli(QProcess& process, const QStringList& arguments, const QMap<QString, QString>& extra) const
    {
        process.setProcessEnvironment(environment(extra));
        process.start(programPath(QStringLiteral("zntransfer")), expand(arguments));
    }

    CliRun runCli(const QStringList& arguments, const QMap<QString, QString>& extra = {}) const
    {
        QProcess process;
        startCli(process, arguments, extra);
        process.closeWriteChannel();
        return finish(process);
    }

    QString path(const QString& name) const { return m_directory.filePath(name); }
    QString configPath() const { return m_configHome.filePath(QStringLiteral("zntransfer/config")); }

    QString write(const QString& name, const QByteArray& content) const
    {
        QDir().mkpath(QFileInfo(path(name)).absolutePath());
        QFile file(path(name));
        EXPECT_TRUE(file.open(QIODevice::WriteOnly) && file.write(content) == content.size());
        return file.fileName();
    }

    void writeConfig(const QString& text) const
    {
        QDir().mkpath(QFileInfo(configPath()).absolutePath());
        QFile file(configPath());
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(expand(text).toUtf8());
    }

    QByteArray read(const QString& name) const
    {
        QFile file(path(name));
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }

    QStringList entries() const
    {
        QStringList found;
        for (QDirIterator it(m_directory.path(), QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                             QDirIterator::Subdirectories);
             it.hasNext();)
            found.append(QDir(m_directory.path()).relativeFilePath(it.next()));
        found.sort();
        return found;
    }

    QTemporaryDir m_directory;
    QTemporaryDir m_configHome;
    QTemporaryDir m_home;
    QTemporaryDir m_cliTemporary;
    QTemporaryDir m_runtimeDirectory;
};

// A scripted service on loopback, which records the access key of every request.
class CliSettingsWithService : public CliSettings
{
protected:
    void SetUp() override
    {
        CliSettings::SetUp();
        m_service = std::make_unique<zntest::ScriptedService>(m_server);
    }

    QString expand(QString text) const override
    {
        return CliSettings::expand(text.replace(QStringLiteral("URL"), m_server.url(QStringLiteral("/")).toString()));
    }

    // The access keys the requests were signed with ("TEZ:KEY:SIGNATURE").
    QSet<QString> accessKeys() const
    {
        QSet<QString> keys;
        for (const zntest::RecordedRequest& request : m_server.requests())
            keys.insert(QString::fromLatin1(request.header("Authorization")).section(QLatin1Char(':'), 1, 1));
        return keys;
    }

    zntest::TestServer m_server;
    std::unique_ptr<zntest::ScriptedService> m_service;
};

// --- options from the environment -----------------------------------------------------------

struct EnvironmentRow
{
    const char* name;
    QMap<QString, QString> environment;
    QStringList arguments;  // what the command line still says
    const char* result;     // the file the result reaches, below DIR/
    const char* accessKey;  // the requests were signed with
};
ZNTEST_PRINT_ROW_AS_ITS_NAME(EnvironmentRow)

using CliEnvironmentOption = zntest::TableTest<CliSettingsWithService, EnvironmentRow>;

// The option the command line leaves out is the environment's; the run is what it would be
// with the option given.
TEST_P(CliEnvironmentOption, SetsWhatTheOptionWould)
{
    const EnvironmentRow& row = GetParam();
    const QByteArray document = "a document for the service\n";
    write(QStringLiteral("in.txt"), document);
    write(QStringLiteral("secret"), "s\n");
    ASSERT_TRUE(QDir(m_directory.path()).mkdir(QStringLiteral("results")));
    QMap<QString, QString> environment = row.environment;
    if (!environment.contains(QStringLiteral("ZNTRANSFER_SECRET_KEY_FILE")))
        environment.insert(QStringLiteral("ZNTRANSFER_SECRET_KEY"), QStringLiteral("s"));
    const CliRun run = runCli(row.arguments, environment);
    ASSERT_EQ(run.exitCode, 0) << describe(run);
    EXPECT_EQ(read(QString::fromLatin1(row.result)), zntest::ScriptedService::convert(document));
    EXPECT_EQ(accessKeys(), QSet<QString>{QString::fromLatin1(row.accessKey)});
}

INSTANTIATE_TEST_SUITE_P(
    Options, CliEnvironmentOption,
    ::testing::Values(
        EnvironmentRow{"server", {{"ZNTRANSFER_SERVER", "URL"}}, {"--access-key", "k1", "DIR/in.txt", "-o", "DIR/out.pdf"}, "out.pdf", "k1"},
        EnvironmentRow{"accessKey", {{"ZNTRANSFER_ACCESS_KEY", "k2"}}, {"--server", "URL", "DIR/in.txt", "-o", "DIR/out.pdf"}, "out.pdf", "k2"},
        EnvironmentRow{"to", {{"ZNTRANSFER_TO", "pdf"}}, {"--server", "URL", "--access-key", "k", "DIR/in.txt", "-o", "DIR/out"}, "out", "k"},
        EnvironmentRow{"outputDir", {{"ZNTRANSFER_OUTPUT_DIR", "DIR/results"}}, {"--server", "URL", "--access-key", "k", "DIR/in.txt", "--to", "pdf"}, "results/in.pdf", "k"},
        EnvironmentRow{"secretKeyFile", {{"ZNTRANSFER_SECRET_KEY_FILE", "DIR/secret"}}, {"--server", "URL", "--access-key", "k", "DIR/in.txt", "-o", "DIR/out.pdf"}, "out.pdf", "k"},
        EnvironmentRow{"everyOne", {{"ZNTRANSFER_SERVER", "URL"}, {"ZNTRANSFER_ACCESS_KEY", "k3"}, {"ZNTRANSFER_TO", "pdf"}, {"ZNTRANSFER_OUTPUT_DIR", "DIR/results"}, {"ZNTRANSFER_TIMEOUT", "300"}, {"ZNTRANSFER_JOBS", "1"}}, {"DIR/in.txt"}, "results/in.pdf", "k3"},
        EnvironmentRow{"emptyCountsAsUnset", {{"ZNTRANSFER_TO", ""}, {"ZNTRANSFER_SERVER", "URL"}}, {"--access-key", "k", "DIR/in.txt", "-o", "DIR/out.pdf"}, "out.pdf", "k"},
        // The command line's -o and the environment's directory name the same thing: the
        // command line's is taken whole.
        EnvironmentRow{"outputOnTheCommandLineOverAnOutputDirectory", {{"ZNTRANSFER_OUTPUT_DIR", "DIR/results"}}, {"--server", "URL", "--access-key", "k", "DIR/in.txt", "-o", "DIR/out.pdf"}, "out.pdf", "k"}),
    zntest::RowName());

// The deadline from the environment cancels as --timeout does.
TEST_F(CliSettings, TimeoutFromTheEnvironmentCancelsWithItsStatus)
{
    zntest::TestServer server;
    server.on("PUT", QStringLiteral("/api/v5/upload"), [](const zntest::RecordedRequest&) {
        zntest::ScriptedResponse held = zntest::ScriptedResponse::json({{QStringLiteral("progress"), 10}});
        held.delayMs = 30000;
        return held;
    });
    zntest::ScriptedService service(server);
    write(QStringLiteral("in.txt"), "text\n");
    const CliRun run = runCli({QStringLiteral("--server"), server.url(QStringLiteral("/")).toString(),
                               QStringLiteral("--access-key"), QStringLiteral("k"), QStringLiteral("DIR/in.txt"),
                               QStringLiteral("-o"), QStringLiteral("DIR/out.pdf")},
                              {{QStringLiteral("ZNTRANSFER_TIMEOUT"), QStringLiteral("0.3")},
                               {QStringLiteral("ZNTRANSFER_CANCEL_BUDGET_MS"), QStringLiteral("1000")},
                               {QStringLiteral("ZNTRANSFER_SECRET_KEY"), QStringLiteral("s")}});
    EXPECT_EQ(run.exitCode, 124) << describe(run);
    EXPECT_TRUE(run.err.contains("no result after 0.3 s")) << run.err.toStdString();
    EXPECT_EQ(entries(), QStringList{QStringLiteral("in.txt")});
}

// --- precedence: command line, environment, config file ---------------------------------------

struct PrecedenceRow
{
    const char* name;
    const char* config;
    QMap<QString, QString> environment;
    QStringList arguments;
    const char* accessKey;
};
ZNTEST_PRINT_ROW_AS_ITS_NAME(PrecedenceRow)

using CliPrecedence = zntest::TableTest<CliSettingsWithService, PrecedenceRow>;

TEST_P(CliPrecedence, FirstPlaceThatSetsAnOptionWins)
{
    const PrecedenceRow& row = GetParam();
    write(QStringLiteral("in.txt"), "text\n");
    writeConfig(QString::fromUtf8(row.config));
    // The files some rows' config files name.
    QFile secret(QDir(m_home.path()).filePath(QStringLiteral("secret")));
    ASSERT_TRUE(secret.open(QIODevice::WriteOnly) && secret.write("s\n") == 2);
    secret.close();
    write(QStringLiteral("other.ini"), expand(QStringLiteral("server = URL\naccess-key = from-other\n")).toUtf8());
    QMap<QString, QString> environment = row.environment;
    if (!environment.contains(QStringLiteral("ZNTRANSFER_SECRET_KEY")))
        environment.insert(QStringLiteral("ZNTRANSFER_SECRET_KEY"), QStringLiteral("s"));
    const CliRun run = runCli(QStringList{QStringLiteral("DIR/in.txt"), QStringLiteral("-o"), QStringLiteral("DIR/out.pdf")}
                                  + row.arguments,
                              environment);
    ASSERT_EQ(run.exitCode, 0) << describe(run);
    EXPECT_EQ(accessKeys(), QSet<QString>{QString::fromLatin1(row.accessKey)});
}

INSTANTIATE_TEST_SUITE_P(
    Places, CliPrecedence,
    ::testing::Values(
        PrecedenceRow{"configFileAlone", "server = URL\naccess-key = from-config\n", {}, {}, "from-config"},
        PrecedenceRow{"environmentOverConfigFile", "server = URL\naccess-key = from-config\n", {{"ZNTRANSFER_ACCESS_KEY", "from-env"}}, {}, "from-env"},
        PrecedenceRow{"commandLineOverEnvironment", "server = URL\naccess-key = from-config\n", {{"ZNTRANSFER_ACCESS_KEY", "from-env"}}, {"--access-key", "from-line"}, "from-line"},
        PrecedenceRow{"commandLineOverConfigFile", "server = URL\naccess-key = from-config\n", {}, {"--access-key", "from-line"}, "from-line"},
        PrecedenceRow{"topLevelAndDefaultSection", "server = URL\n[default]\naccess-key = from-default\n", {}, {}, "from-default"},
        PrecedenceRow{"profileOverDefault", "server = URL\naccess-key = from-default\n[work]\naccess-key = from-work\n", {}, {"--profile", "work"}, "from-work"},
        PrecedenceRow{"profileFromTheEnvironment", "server = URL\naccess-key = from-default\n[work]\naccess-key = from-work\n", {{"ZNTRANSFER_PROFILE", "work"}}, {}, "from-work"},
        PrecedenceRow{"profileOfTheCommandLineOverTheEnvironments", "server = URL\n[a]\naccess-key = from-a\n[b]\naccess-key = from-b\n", {{"ZNTRANSFER_PROFILE", "a"}}, {"--profile", "b"}, "from-b"},
        PrecedenceRow{"otherProfileUnused", "server = URL\naccess-key = from-default\n[work]\naccess-key = from-work\n", {}, {}, "from-default"},
        PrecedenceRow{"quotesAndCommentsAndSpace", "# the service\n  server   =   \"URL\"  \n; the key\naccess-key='quoted key'\n", {}, {}, "quoted key"},
        PrecedenceRow{"byteOrderMarkAndWindowsLineEnds", "\xEF\xBB\xBFserver = URL\r\naccess-key = from-windows\r\n", {}, {}, "from-windows"},
        PrecedenceRow{"secretKeyFileFromHome", "server = URL\naccess-key = k\nsecret-key-file = ~/secret\n", {{"ZNTRANSFER_SECRET_KEY", ""}}, {}, "k"},
        PrecedenceRow{"configFileNamedByOption", "", {}, {"--config", "DIR/other.ini"}, "from-other"},
        PrecedenceRow{"configFileNamedByEnvironment", "", {{"ZNTRANSFER_CONFIG", "DIR/other.ini"}}, {}, "from-other"}),
    zntest::RowName());

// --- settings that cannot be used ---------------------------------------------------------------

struct RefusalRow
{
    const char* name;
    const char* config;  // the config file; empty: none
    QMap<QString, QString> environment;
    QStringList arguments;  // after DIR/in.txt
    const char* reason;     // what standard error says after "zntransfer: "
    QStringList output = {QStringLiteral("-o"), QStringLiteral("DIR/out.html")};
};
ZNTEST_PRINT_ROW_AS_ITS_NAME(RefusalRow)

using CliRefusedSetting = zntest::TableTest<CliSettings, RefusalRow>;

// Nothing starts: exit status 2, the setting named with where it came from and what is
// wrong with it, nothing written.
TEST_P(CliRefusedSetting, IsAUsageErrorThatNamesItAndItsFault)
{
    const RefusalRow& row = GetParam();
    write(QStringLiteral("in.txt"), "text\n");
    if (*row.config)
        writeConfig(QString::fromLatin1(row.config));
    const QStringList before = entries();
    const CliRun run = runCli(QStringList{QStringLiteral("DIR/in.txt")} + row.arguments + row.output, row.environment);
    EXPECT_EQ(run.exitCode, 2) << describe(run);
    EXPECT_EQ(run.err, "zntransfer: " + expand(QString::fromLatin1(row.reason)).toUtf8() + '\n') << describe(run);
    EXPECT_TRUE(run.out.isEmpty()) << describe(run);
    EXPECT_EQ(entries(), before);
}

INSTANTIATE_TEST_SUITE_P(
    Environment, CliRefusedSetting,
    ::testing::Values(
        RefusalRow{"timeoutThatIsNoNumber", "", {{"ZNTRANSFER_TIMEOUT", "abc"}}, {}, "ZNTRANSFER_TIMEOUT=abc: not a number of seconds above 0 (for example ZNTRANSFER_TIMEOUT=300)"},
        RefusalRow{"negativeTimeout", "", {{"ZNTRANSFER_TIMEOUT", "-1"}}, {}, "ZNTRANSFER_TIMEOUT=-1: not a number of seconds above 0 (for example ZNTRANSFER_TIMEOUT=300)"},
        RefusalRow{"jobsThatAreNoNumber", "", {{"ZNTRANSFER_JOBS", "x"}}, {}, "ZNTRANSFER_JOBS=x: not a whole number from 1 to 64"},
        RefusalRow{"serverOfAnotherScheme", "", {{"ZNTRANSFER_SERVER", "ftp://127.0.0.1/"}, {"ZNTRANSFER_ACCESS_KEY", "k"}}, {}, "ZNTRANSFER_SERVER=ftp://127.0.0.1/: not an http or https URL (for example ZNTRANSFER_SERVER=http://127.0.0.1:8080)"},
        RefusalRow{"passwordOfAServerUrlNotShown", "", {{"ZNTRANSFER_SERVER", "http://me:hunter2@127.0.0.1:1/api"}, {"ZNTRANSFER_ACCESS_KEY", "k"}}, {}, "ZNTRANSFER_SERVER=http://me@127.0.0.1:1/api: not a URL without a path"},
        RefusalRow{"dcParamsThatAreNoObject", "", {{"ZNTRANSFER_DC_PARAMS", "[1]"}}, {}, "ZNTRANSFER_DC_PARAMS=[1]: not a JSON object (for example ZNTRANSFER_DC_PARAMS='{\"quality\": 90}')"},
        RefusalRow{"flagThatIsNoTruth", "", {{"ZNTRANSFER_FORCE", "yes"}}, {}, "ZNTRANSFER_FORCE=yes: not true, false, 1 or 0"},
        RefusalRow{"outputDirectoryThatIsAFile", "", {{"ZNTRANSFER_OUTPUT_DIR", "DIR/in.txt/sub"}}, {"--to", "html"}, "cannot use ZNTRANSFER_OUTPUT_DIR DIR/in.txt/sub: DIR/in.txt is a file, not a directory", {}},
        RefusalRow{"moduleTimeoutThatIsNoNumber", "", {{"ZNTRANSFER_TIMEOUT_MS", "abc"}}, {}, "ZNTRANSFER_TIMEOUT_MS=abc: not a whole number of milliseconds above 0"},
        RefusalRow{"moduleTimeoutOfZero", "", {{"ZNTRANSFER_TIMEOUT_MS", "0"}}, {}, "ZNTRANSFER_TIMEOUT_MS=0: not a whole number of milliseconds above 0"},
        RefusalRow{"moduleTimeoutPastAnInt", "", {{"ZNTRANSFER_TIMEOUT_MS", "99999999999"}}, {}, "ZNTRANSFER_TIMEOUT_MS=99999999999: not a whole number of milliseconds above 0"},
        RefusalRow{"negativeRetries", "", {{"ZNTRANSFER_RETRIES", "-2"}}, {}, "ZNTRANSFER_RETRIES=-2: not a whole number of retries, 0 or more"},
        RefusalRow{"cancelBudgetThatIsNoNumber", "", {{"ZNTRANSFER_CANCEL_BUDGET_MS", "soon"}}, {}, "ZNTRANSFER_CANCEL_BUDGET_MS=soon: not a whole number of milliseconds above 0"},
        RefusalRow{"caFileMissing", "", {{"ZNTRANSFER_CA_FILE", "DIR/none.pem"}}, {}, "cannot read ZNTRANSFER_CA_FILE DIR/none.pem: No such file or directory"},
        RefusalRow{"configFileNamedButMissing", "", {{"ZNTRANSFER_CONFIG", "DIR/none.ini"}}, {}, "the config file DIR/none.ini does not exist"}),
    zntest::RowName());

INSTANTIATE_TEST_SUITE_P(
    ConfigFile, CliRefusedSetting,
    ::testing::Values(
        RefusalRow{"profileItDoesNotHave", "[home]\n[work]\n", {}, {"--profile", "play"}, "no profile [play] in the config file CONFIG (it has: home, work)"},
        RefusalRow{"profileWithoutAConfigFile", "", {{"ZNTRANSFER_PROFILE", "work"}}, {}, "no profile [work] in the config file CONFIG (it has none)"},
        RefusalRow{"unknownKey", "# mine\nsevers = http://127.0.0.1:1\n", {}, {}, "CONFIG:2: unknown key \"severs\""},
        RefusalRow{"badValue", "[default]\n\njobs = many\n", {}, {}, "CONFIG:3: jobs = many: not a whole number from 1 to 64"},
        RefusalRow{"badValueOfTheProfile", "timeout = 5\n[slow]\ntimeout = -1\n", {}, {"--profile", "slow"}, "CONFIG:3: timeout = -1: not a number of seconds above 0 (for example timeout = 300)"},
        RefusalRow{"badFlag", "quiet = yes\n", {}, {}, "CONFIG:1: quiet = yes: not true, false, 1 or 0"},
        RefusalRow{"secretKeyInTheClear", "secret-key = hunter2\n", {}, {}, "CONFIG:1: a secret key is not kept in the config file, where anyone who can read it has it: name a file of its own with secret-key-file"},
        RefusalRow{"optionOfTheCommandLineOnly", "help = true\n", {}, {}, "CONFIG:1: help is not set in the config file"},
        RefusalRow{"configNamingAnotherConfig", "config = /etc/other\n", {}, {}, "CONFIG:1: config is not set in the config file"},
        RefusalRow{"lineThatIsNoSetting", "server https://convert.example.com\n", {}, {}, "CONFIG:1: neither [section] nor key = value: server https://convert.example.com"},
        RefusalRow{"keyTwiceInASection", "jobs = 1\n[default]\njobs = 2\n", {}, {}, "CONFIG:3: jobs is already set in [default] on line 1"},
        RefusalRow{"configFileNamedByOptionMissing", "", {}, {"--config", "DIR/none.ini"}, "the config file DIR/none.ini does not exist"},
        RefusalRow{"configFileThatIsADirectory", "", {}, {"--config", "DIR/"}, "cannot read the config file DIR/: it is a directory"}),
    zntest::RowName());

struct StrayVariableRow
{
    const char* name;
    const char* variable;
    const char* warning;  // what standard error says of it; empty: nothing
};
ZNTEST_PRINT_ROW_AS_ITS_NAME(StrayVariableRow)

using CliStrayVariable = zntest::TableTest<CliSettings, StrayVariableRow>;

// A variable that is not zntransfer's is left alone, as other programs' are; one that looks
// like a setting mistyped is named in a warning. Either way the run goes on.
TEST_P(CliStrayVariable, IsIgnoredAndNamedWhenItLooksMistyped)
{
    const StrayVariableRow& row = GetParam();
    write(QStringLiteral("in.txt"), "text\n");
    const CliRun run = runCli({QStringLiteral("DIR/in.txt"), QStringLiteral("-o"), QStringLiteral("DIR/out.html")},
                              {{QString::fromLatin1(row.variable), QStringLiteral("abc")}});
    EXPECT_EQ(run.exitCode, 0) << describe(run);
    EXPECT_TRUE(read(QStringLiteral("out.html")).contains("<pre>text\n</pre>"));
    if (*row.warning) {
        EXPECT_TRUE(run.err.startsWith("zntransfer: warning: " + QByteArray(row.warning) + '\n')) << describe(run);
    } else {
        EXPECT_FALSE(run.err.contains("warning")) << describe(run);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Variables, CliStrayVariable,
    ::testing::Values(
        StrayVariableRow{"unknown", "ZNTRANSFER_FAVOURITE_COLOUR", ""},
        StrayVariableRow{"anotherWordNearAShortName", "ZNTRANSFER_TMP", ""},
        StrayVariableRow{"shortNameMistyped", "ZNTRANSFER_T0", "ZNTRANSFER_T0 is not read (did you mean ZNTRANSFER_TO?)"},
        StrayVariableRow{"letterLeftOut", "ZNTRANSFER_TIMOUT", "ZNTRANSFER_TIMOUT is not read (did you mean ZNTRANSFER_TIMEOUT?)"},
        StrayVariableRow{"lettersSwapped", "ZNTRANSFER_SEREVR", "ZNTRANSFER_SEREVR is not read (did you mean ZNTRANSFER_SERVER?)"},
        StrayVariableRow{"moduleSettingMistyped", "ZNTRANSFER_RETRYS", "ZNTRANSFER_RETRYS is not read (did you mean ZNTRANSFER_RETRIES?)"}),
    zntest::RowName());

// --- usage errors under --json ---------------------------------------------------------------

struct JsonUsageRow
{
    const char* name;
    QStringList arguments;
    QMap<QString, QString> environment;
    const char* config;
    const char* message;  // part of the event's message
    bool onStandardError;  // the result was to go to standard output
};
ZNTEST_PRINT_ROW_AS_ITS_NAME(JsonUsageRow)

using CliJsonUsage = zntest::TableTest<CliSettings, JsonUsageRow>;

// One line, one JSON object, where events go; nothing else on either stream.
TEST_P(CliJsonUsage, RefusalIsOneJsonLine)
{
    const JsonUsageRow& row = GetParam();
    write(QStringLiteral("in.txt"), "text\n");
    if (*row.config)
        writeConfig(QString::fromLatin1(row.config));
    const CliRun run = runCli(row.arguments, row.environment);
    EXPECT_EQ(run.exitCode, 2) << describe(run);
    const QByteArray events = row.onStandardError ? run.err : run.out;
    EXPECT_TRUE((row.onStandardError ? run.out : run.err).isEmpty()) << describe(run);
    ASSERT_EQ(events.count('\n'), 1) << describe(run);
    ASSERT_TRUE(events.endsWith('\n')) << describe(run);
    bool allParsed = false;
    const QList<QJsonObject> objects = jsonLines(events, &allParsed);
    ASSERT_TRUE(allParsed) << describe(run);
    const QJsonObject event = objects.value(0);
    EXPECT_EQ(event.keys(), (QStringList{QStringLiteral("event"), QStringLiteral("kind"), QStringLiteral("message")}));
    EXPECT_EQ(event.value(QStringLiteral("event")).toString(), QStringLiteral("error"));
    EXPECT_EQ(event.value(QStringLiteral("kind")).toString(), QStringLiteral("usage"));
    EXPECT_TRUE(event.value(QStringLiteral("message")).toString().contains(expand(QString::fromLatin1(row.message))))
        << describe(run);
}

INSTANTIATE_TEST_SUITE_P(
    Refusals, CliJsonUsage,
    ::testing::Values(
        JsonUsageRow{"unknownOptionBeforeJson", {"--fast", "DIR/in.txt", "-o", "DIR/out.html", "--json"}, {}, "", "Unknown option 'fast'", false},
        JsonUsageRow{"missingValueBeforeJson", {"DIR/in.txt", "--json", "-o"}, {}, "", "Missing value after '-o'", false},
        JsonUsageRow{"noDocuments", {"--json"}, {}, "", "give the documents to convert", false},
        JsonUsageRow{"malformedVariable", {"DIR/in.txt", "-o", "DIR/out.html", "--json"}, {{"ZNTRANSFER_TIMEOUT_MS", "abc"}}, "", "ZNTRANSFER_TIMEOUT_MS=abc", false},
        JsonUsageRow{"unknownKeyOfTheConfigFile", {"--json", "DIR/in.txt", "-o", "DIR/out.html"}, {}, "colour = blue\n", "CONFIG:1: unknown key \"colour\"", false},
        JsonUsageRow{"missingProfile", {"--json", "--profile", "work", "DIR/in.txt", "-o", "DIR/out.html"}, {}, "[home]\n", "no profile [work] in the config file CONFIG", false},
        JsonUsageRow{"forceWithSkipExisting", {"--json", "DIR/in.txt", "-o", "DIR/out.html", "--force", "--skip-existing"}, {}, "", "not both", false},
        JsonUsageRow{"jsonFromTheEnvironment", {"--fast", "DIR/in.txt", "-o", "DIR/out.html"}, {{"ZNTRANSFER_JSON", "true"}}, "", "Unknown option 'fast'", false},
        JsonUsageRow{"jsonFromTheConfigFile", {"DIR/in.txt", "-o", "DIR/out.html", "--timeout", "0"}, {}, "json = 1\n", "--timeout wants a number of seconds above 0", false},
        JsonUsageRow{"resultForStandardOutput", {"--json", "DIR/in.txt", "-o", "-", "--to", "txt", "--bogus"}, {}, "", "Unknown option 'bogus'", true},
        JsonUsageRow{"resultForStandardOutputFoundByTheParser", {"--json", "DIR/in.txt", "-o", "-", "--to", "txt", "--jobs", "0"}, {}, "", "--jobs wants a whole number from 1 to 64", true}),
    zntest::RowName());

// --- formats ------------------------------------------------------------------------------------

TEST_F(CliSettings, ListFormatsPrintsSortedPairsOfTwoWords)
{
    const CliRun run = runCli({QStringLiteral("--list-formats")});
    ASSERT_EQ(run.exitCode, 0) << describe(run);
    EXPECT_TRUE(run.err.isEmpty()) << describe(run);
    ASSERT_TRUE(run.out.endsWith('\n'));
    const QStringList lines = QString::fromUtf8(run.out.chopped(1)).split(QLatin1Char('\n'));
    static const QRegularExpression pair(QStringLiteral("^([a-z0-9]+) ([a-z0-9]+)$"));
    for (const QString& line : lines) {
        const QRegularExpressionMatch match = pair.match(line);
        ASSERT_TRUE(match.hasMatch()) << line.toStdString();
        EXPECT_NE(match.captured(1), match.captured(2)) << "a format into itself is no pair: " << line.toStdString();
    }
    QStringList sorted = lines;
    sorted.sort();
    sorted.removeDuplicates();
    EXPECT_EQ(lines, sorted);
    for (const char* expected : {"md pdf", "md html", "txt html", "txt pdf", "csv json", "html pdf"})
        EXPECT_TRUE(lines.contains(QString::fromLatin1(expected))) << expected;
    EXPECT_FALSE(lines.contains(QStringLiteral("pdf md")));
    // The same table as --help's: both formats of every pair are among its conversions.
    const QString help = QString::fromUtf8(runCli({QStringLiteral("--help")}).out);
    const int start = help.indexOf(QLatin1String("Conversions of the local service"));
    const QString conversions = help.mid(start, help.indexOf(QLatin1String("\nSettings:")) - start);
    ASSERT_GE(start, 0);
    for (const QString& line : lines) {
        for (const QString& format : line.split(QLatin1Char(' ')))
            EXPECT_TRUE(conversions.contains(QRegularExpression(QStringLiteral("\\b%1\\b").arg(format))))
                << line.toStdString();
    }
}

struct FromRow
{
    const char* name;
    const char* input;  // its name below DIR/
    QByteArray content;
    QStringList arguments;
    int exitCode;
    const char* result;  // below DIR/; empty: none
    QByteArray resultStart;  // or, on a failure, what standard error says
};
ZNTEST_PRINT_ROW_AS_ITS_NAME(FromRow)

using CliFromFormat = zntest::TableTest<CliSettings, FromRow>;

// --from names the format of any input, whatever its name says; what its bytes are must
// still agree.
TEST_P(CliFromFormat, NamesTheFormatOfAFile)
{
    const FromRow& row = GetParam();
    write(QString::fromLatin1(row.input), row.content);
    ASSERT_TRUE(QDir(m_directory.path()).mkdir(QStringLiteral("results")));
    const CliRun run = runCli(QStringList{QStringLiteral("DIR/") + QString::fromLatin1(row.input)} + row.arguments);
    EXPECT_EQ(run.exitCode, row.exitCode) << describe(run);
    if (row.exitCode == 0) {
        EXPECT_TRUE(read(QString::fromLatin1(row.result)).startsWith(row.resultStart))
            << read(QString::fromLatin1(row.result)).left(300).toStdString();
    } else {
        EXPECT_TRUE(run.err.contains(expand(QString::fromLatin1(row.resultStart)).toUtf8())) << describe(run);
        EXPECT_EQ(entries(), (QStringList{QString::fromLatin1(row.input), QStringLiteral("results")}));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Inputs, CliFromFormat,
    ::testing::Values(
        FromRow{"suffixlessReadmeToPdf", "README", "# Read me\n\nFirst steps.\n", {"-f", "md", "-o", "DIR/README.pdf"}, 0, "README.pdf", "%PDF-"},
        FromRow{"suffixlessReadmeToHtml", "README", "# Read me\n", {"--from", "md", "-t", "html", "-o", "DIR/README.html"}, 0, "README.html", "<!DOCTYPE html>"},
        FromRow{"otherSuffixReadAsNamed", "notes.txt", "# Heading\n", {"--from", "md", "-o", "DIR/notes.html"}, 0, "notes.html", "<!DOCTYPE html>"},
        FromRow{"resultNamedAfterTheInput", "NOTES", "# Notes\n", {"-f", "md", "-t", "html", "--output-dir", "DIR/results"}, 0, "results/NOTES.html", "<!DOCTYPE html>"},
        FromRow{"upperCaseFormat", "README", "# Read me\n", {"-f", "MD", "-o", "DIR/README.html"}, 0, "README.html", "<!DOCTYPE html>"},
        FromRow{"bytesContradictTheFormat", "README", QByteArray("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16), {"-f", "md", "-o", "DIR/README.pdf"}, 1, "", "zntransfer: DIR/README is a PNG image, but .md is for text; nothing was sent"},
        FromRow{"formatTheLocalServiceCannotConvert", "README", "text\n", {"-f", "xyz", "-o", "DIR/README.pdf"}, 5, "", "the local service cannot convert DIR/README (xyz) to pdf"}),
    zntest::RowName());

// The format given is the one converted: Markdown's heading, not text's preformatted lines.
TEST_F(CliSettings, FromDecidesTheConversionOfAFileNamedOtherwise)
{
    write(QStringLiteral("notes.txt"), "# Heading\n");
    const CliRun run = runCli({QStringLiteral("DIR/notes.txt"), QStringLiteral("-f"), QStringLiteral("md"),
                               QStringLiteral("-o"), QStringLiteral("DIR/notes.html")});
    ASSERT_EQ(run.exitCode, 0) << describe(run);
    EXPECT_TRUE(read(QStringLiteral("notes.html")).contains("<h1 id=\"heading\">Heading</h1>"));
    EXPECT_FALSE(read(QStringLiteral("notes.html")).contains("<pre>"));
    EXPECT_EQ(entries(), (QStringList{QStringLiteral("notes.html"), QStringLiteral("notes.txt")}));
}

// --- progress -----------------------------------------------------------------------------------

struct QuietRow
{
    const char* name;
    QStringList arguments;
    QMap<QString, QString> environment;
    const char* config = "";
};
ZNTEST_PRINT_ROW_AS_ITS_NAME(QuietRow)

using CliQuiet = zntest::TableTest<CliSettings, QuietRow>;

// No progress in any form; what the run ended with is still said.
TEST_P(CliQuiet, SilencesProgressInEveryForm)
{
    write(QStringLiteral("in.txt"), QByteArray(300 * 1024, 'q'));
    writeConfig(QString::fromLatin1(GetParam().config));
    const CliRun run = runCli(QStringList{QStringLiteral("DIR/in.txt"), QStringLiteral("-o"), QStringLiteral("DIR/out.html")}
                                  + GetParam().arguments,
                              GetParam().environment);
    ASSERT_EQ(run.exitCode, 0) << describe(run);
    EXPECT_FALSE(showsProgress(run.err)) << describe(run);
    EXPECT_FALSE(run.out.contains("\"progress\"")) << describe(run);
    EXPECT_TRUE(read(QStringLiteral("out.html")).contains("qqqq"));
    if (run.out.isEmpty())
        return;
    bool allParsed = false;
    const QList<QJsonObject> events = jsonLines(run.out, &allParsed);
    EXPECT_TRUE(allParsed);
    ASSERT_EQ(eventsNamed(events, QStringLiteral("end")).size(), 1) << describe(run);
    EXPECT_EQ(eventsNamed(events, QStringLiteral("end")).at(0).value(QStringLiteral("outcome")).toString(),
              QStringLiteral("written"));
}

INSTANTIATE_TEST_SUITE_P(
    Forms, CliQuiet,
    ::testing::Values(QuietRow{"words", {"--quiet"}, {}}, QuietRow{"json", {"--json", "--quiet"}, {}},
                      QuietRow{"jsonShort", {"--json", "-q"}, {}},
                      QuietRow{"fromTheEnvironment", {"--json"}, {{"ZNTRANSFER_QUIET", "1"}}},
                      QuietRow{"fromTheConfigFile", {}, {}, "quiet = true\njson = TRUE\n"},
                      QuietRow{"fromAProfile", {"--profile", "script"}, {}, "quiet = false\n[script]\nquiet = 1\n"}),
    zntest::RowName());

// Each progress event carries the bytes of its phase: the upload's of the document's size,
// the whole upload while converting, what has come in of the result while it downloads (in
// several ranges), the result's size when done.
TEST_F(CliSettings, JsonProgressCarriesBytesAndTotal)
{
    const int size = 12 * 1024 * 1024 + 17;
    write(QStringLiteral("in.txt"), QByteArray(size, 'b'));
    const CliRun run = runCli({QStringLiteral("DIR/in.txt"), QStringLiteral("-o"), QStringLiteral("DIR/copy.txt"),
                               QStringLiteral("--json")});
    ASSERT_EQ(run.exitCode, 0) << describe(run);
    bool allParsed = false;
    const QList<QJsonObject> progress = eventsNamed(jsonLines(run.out, &allParsed), QStringLiteral("progress"));
    EXPECT_TRUE(allParsed);
    ASSERT_FALSE(progress.isEmpty()) << describe(run);
    int downloadingWithBytes = 0;
    for (const QJsonObject& event : progress) {
        const QString phase = event.value(QStringLiteral("phase")).toString();
        const qint64 bytes = event.value(QStringLiteral("bytes")).toVariant().toLongLong();
        ASSERT_TRUE(event.value(QStringLiteral("bytes")).isDouble()) << QJsonDocument(event).toJson().toStdString();
        EXPECT_GE(bytes, 0);
        if (phase == QLatin1String("uploading") || phase == QLatin1String("converting")) {
            EXPECT_EQ(event.value(QStringLiteral("total")).toVariant().toLongLong(), size);
            EXPECT_LE(bytes, size);
        }
        if (phase == QLatin1String("converting")) {
            EXPECT_EQ(bytes, size);
        }
        if (phase == QLatin1String("downloading") && event.value(QStringLiteral("progress")).toInt() > 60) {
            ++downloadingWithBytes;
            EXPECT_GT(bytes, 0) << QJsonDocument(event).toJson().toStdString();
            EXPECT_LE(bytes, size);
        }
        if (event.contains(QStringLiteral("total"))) {
            EXPECT_GE(event.value(QStringLiteral("total")).toVariant().toLongLong(), 0);
        }
    }
    EXPECT_GT(downloadingWithBytes, 0) << describe(run);
    const QJsonObject done = progress.last();
    EXPECT_EQ(done.value(QStringLiteral("phase")).toString(), QStringLiteral("done"));
    EXPECT_EQ(done.value(QStringLiteral("bytes")).toVariant().toLongLong(), size);
    EXPECT_EQ(done.value(QStringLiteral("total")).toVariant().toLongLong(), size);
    EXPECT_EQ(read(QStringLiteral("copy.txt")).size(), size);
}

// --- results on a terminal --------------------------------------------------------------------

#if !defined(Q_OS_WIN)

struct TerminalRow
{
    const char* name;
    const char* format;
    QStringList arguments;
    QMap<QString, QString> environment;
    int exitCode;
    const char* message;  // part of standard error; empty: anything
};
ZNTEST_PRINT_ROW_AS_ITS_NAME(TerminalRow)

using CliTerminal = zntest::TableTest<CliSettings, TerminalRow>;

// Standard output a terminal: a binary result goes there only with --force; text always.
TEST_P(CliTerminal, BinaryResultIsWrittenThereOnlyWhenForced)
{
    const TerminalRow& row = GetParam();
    const int terminal = ::posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(terminal, 0);
    ASSERT_EQ(::grantpt(terminal), 0);
    ASSERT_EQ(::unlockpt(terminal), 0);
    ::fcntl(terminal, F_SETFL, O_NONBLOCK);
    write(QStringLiteral("in.txt"), "words for the terminal\n");
    QProcess process;
    process.setStandardOutputFile(QString::fromLatin1(::ptsname(terminal)));
    startCli(process,
             QStringList{QStringLiteral("DIR/in.txt"), QStringLiteral("-o"), QStringLiteral("-"), QStringLiteral("--to"),
                         QString::fromLatin1(row.format)}
                 + row.arguments,
             row.environment);
    // The terminal is read as the run writes, so that a large result cannot fill it.
    QByteArray shown;
    char buffer[65536];
    const auto drain = [&] {
        for (ssize_t got; (got = ::read(terminal, buffer, sizeof buffer)) > 0;)
            shown.append(buffer, static_cast<int>(got));
    };
    QDeadlineTimer deadline(runTimeoutMs);
    while (!process.waitForFinished(20) && !deadline.hasExpired())
        drain();
    const CliRun run = finish(process);
    drain();
    ::close(terminal);
    EXPECT_EQ(run.exitCode, row.exitCode) << describe(run);
    EXPECT_TRUE(run.err.contains(row.message)) << describe(run);
    if (row.exitCode == 0) {
        EXPECT_FALSE(shown.isEmpty());
    } else {
        EXPECT_TRUE(shown.isEmpty()) << shown.left(200).toStdString();
    }
}

INSTANTIATE_TEST_SUITE_P(
    Formats, CliTerminal,
    ::testing::Values(
        TerminalRow{"pdfRefused", "pdf", {}, {}, 2, "zntransfer: refusing to write binary pdf to a terminal; redirect it or use --force\n"},
        TerminalRow{"pdfForced", "pdf", {"--force"}, {}, 0, "result written to standard output"},
        TerminalRow{"pdfForcedByTheEnvironment", "pdf", {}, {{"ZNTRANSFER_FORCE", "true"}}, 0, "result written to standard output"},
        TerminalRow{"pdfNotForcedByTheEnvironment", "pdf", {}, {{"ZNTRANSFER_FORCE", "false"}}, 2, "refusing to write binary pdf"},
        TerminalRow{"htmlAllowed", "html", {}, {}, 0, "result written to standard output"},
        TerminalRow{"textAllowed", "txt", {}, {}, 0, "result written to standard output"}),
    zntest::RowName());

#endif

} // namespace
