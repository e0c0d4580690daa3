// zntransfer without --server: the built program starts the built zn-convd as its child (or
// the program ZNTRANSFER_CONVD names: here shell scripts that record what they were given and
// then run the real one, or that misbehave), and the child must serve, keep the secret off its
// command line, and be gone however the run ends.

#include "support/CliRun.h"
#include "support/Programs.h"
#include "support/TableRows.h"
#include "support/Wait.h"

#include "ZnSandbox.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <csignal>
#include <functional>

#if defined(Q_OS_LINUX)

namespace {

using zntest::CliRun;
using zntest::describe;

// Bounds a whole run as well as each wait for a piece of its output. It has to stay well above the
// 10 s the run itself waits for a silent service, or that case would be cut off before its message
// came.
constexpr int runTimeoutMs = 60000;
// Longer than any test waits: a run held by it ends only as the test ends it.
const QString heldQueries = QStringLiteral("--fault query:0:delay=50000");
// Captures method, path, status and milliseconds: "zntransfer: PUT /api/v5/upload 200 12 ms" gives
// PUT, /api/v5/upload, 200 and 12. The multiline option makes ^ and $ match at each line, so the
// whole of stderr can be searched at once.
const QRegularExpression requestLine(QStringLiteral("^zntransfer: (PUT|POST|GET|DELETE) (/api/v5/\\S*) (\\d+) (\\d+) ms$"),
                                     QRegularExpression::MultilineOption);
// There is no $ at the end, so the line may go on after the milliseconds.
const QRegularExpression jobLine(QStringLiteral("^zn-convd: job J\\S+ md to html: done in \\d+ ms"),
                                 QRegularExpression::MultilineOption);
// The process id is capture 1. Because the address must follow it, an id that has arrived only in
// part cannot match and be taken for a shorter number.
const QRegularExpression childLine(QStringLiteral("local service: process (\\d+), http://127\\.0\\.0\\.1:\\d+"));

// A process that has ended is gone from /proc, or a zombie that nobody reaps here.
bool processIsGone(qint64 pid)
{
    // The file cannot be opened once the process has been reaped, which is the plain case of being
    // gone.
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return true;
    const QByteArray text = stat.readAll();
    // The line reads "1234 (sh) Z 1 ...", and the name in parentheses may itself hold spaces or
    // parentheses, so the search is for the last one. Here it is at index 8, and the state letter
    // is two further on, at 10.
    const int afterName = text.lastIndexOf(')');
    // A negative index means nothing usable was read, as when the process vanished between open
    // and read; that counts as gone too.
    return afterName < 0 || text.mid(afterName + 2, 1) == "Z";
}

// The first child process of pid, from any of its threads; 0 when it has none.
qint64 childOf(qint64 pid)
{
    // The kernel lists children per thread, under the thread that started them, so looking at the
    // main thread alone could miss a child started by another. A process that no longer exists
    // gives an empty list and so 0.
    const QDir tasks(QStringLiteral("/proc/%1/task").arg(pid));
    for (const QString& task : tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile children(tasks.filePath(task + QStringLiteral("/children")));
        // A thread may end between the listing and this open; the others are still worth asking.
        if (!children.open(QIODevice::ReadOnly))
            continue;
        // Splitting an empty text still gives one, empty, element, so first() has something to
        // return for a thread without children.
        const QList<QByteArray> pids = children.readAll().simplified().split(' ');
        if (!pids.first().isEmpty())
            return pids.first().toLongLong();
    }
    return 0;
}

// Shared by all tests here. One temporary directory holds the documents, scripts and what the
// scripts record; the other is the run's TMPDIR and nothing else, so that TearDown can demand that
// it be empty. The script makers are public because the row functions of the parameter tables call
// them from outside the class.
class CliLocalService : public ::testing::Test
{
public:
    // Makes an executable shell script in the test's directory and returns its path, ready to be
    // put into ZNTRANSFER_CONVD.
    QString script(const QString& name, const QByteArray& body) const
    {
        return write(name, "#!/bin/sh\n" + body, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    }

    // Runs the real zn-convd with extra arguments after writing down its arguments, secret,
    // temporary directory, the user's secret for other services and its standard input,
    // each in a file of the test's directory.
    QString recordingService(const QString& extraArguments = QString()) const
    {
        // Put between single quotes in the script, so that a path with spaces stays one word for
        // the shell.
        const QByteArray directory = m_directory.path().toUtf8();
        // The arguments are written one to a line, which is why tests split that file at newlines.
        // The extra ones are not recorded, since only "$@" is, and they stand unquoted so that the
        // shell splits "--fault query:0:delay=50000" into two words. The final exec keeps the
        // process id: the child the run started is then zn-convd itself, and a signal to that id
        // reaches it and not a shell in between.
        return script(QStringLiteral("recording-convd"),
                      "printf '%s\\n' \"$@\" > '" + directory + "/arguments'\n"
                      "printf '%s' \"$ZNCONVD_SECRET_KEY\" > '" + directory + "/secret'\n"
                      "printf '%s' \"$TMPDIR\" > '" + directory + "/tmpdir'\n"
                      "printf '%s' \"$ZNTRANSFER_SECRET_KEY\" > '" + directory + "/user-secret'\n"
                      "readlink /proc/$$/fd/0 > '" + directory + "/stdin'\n"
                      "exec '" + zntest::programPath(QStringLiteral("zn-convd")).toUtf8() + "' \"$@\" "
                      + extraArguments.toUtf8() + "\n");
    }

protected:
    void SetUp() override
    {
        // Fatal checks in SetUp keep the test body from running, so a program that was not built
        // shows up here rather than as a puzzling failure later.
        ASSERT_TRUE(m_directory.isValid());
        ASSERT_TRUE(m_cliTemporary.isValid());
        ASSERT_TRUE(QFileInfo(programPath()).isExecutable()) << "zntransfer is missing next to the module";
        ASSERT_TRUE(QFileInfo(zntest::programPath(QStringLiteral("zn-convd"))).isExecutable());
    }

    // The run's temporary files, the child's store among them, are gone once it has ended.
    void TearDown() override
    {
        // Runs while the directory still exists, as members are destroyed afterwards. A test that
        // kills the run outright must empty the directory itself before it returns.
        EXPECT_EQ(zntest::entriesIn(m_cliTemporary.path()), QStringList());
    }

    static QString programPath() { return zntest::programPath(QStringLiteral("zntransfer")); }

    QString path(const QString& name) const { return m_directory.filePath(name); }

    // Creates or overwrites a file in the test's directory and returns its path. With no
    // permissions given, those of a newly created file stay. The file is closed on return, which a
    // script needs before it can be executed.
    QString write(const QString& name, const QByteArray& content, QFile::Permissions permissions = {}) const
    {
        QFile file(path(name));
        // Not an ASSERT, because those return without a value and this function has one to return.
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(content);
        if (permissions)
            file.setPermissions(permissions);
        return file.fileName();
    }

    // A missing file and an empty one both give an empty array; a test that must tell them apart
    // has to check for existence as well.
    QByteArray read(const QString& name) const
    {
        QFile file(path(name));
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }

    // The surroundings of a run: those of the test process, minus the variables that would change
    // which module or service is found. The extra values go in last and so win over everything
    // before them, PATH and TMPDIR included.
    QProcessEnvironment environment(const QMap<QString, QString>& extra) const
    {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        // A value set in the shell that runs the tests would otherwise decide where zntransfer
        // looks, and the cases about the default place would test something else.
        environment.remove(QStringLiteral("ZNTRANSFER_MODULE"));
        environment.remove(QStringLiteral("ZNTRANSFER_CONVD"));
        environment.insert(QStringLiteral("TMPDIR"), m_cliTemporary.path());
        for (auto it = extra.cbegin(); it != extra.cend(); ++it)
            environment.insert(it.key(), it.value());
        return environment;
    }

    // Starts the run and returns without waiting, for tests that act on it while it is alive; they
    // must end with finish(). The environment has to be set before start() to have an effect.
    void startCli(QProcess& process, const QStringList& arguments, const QMap<QString, QString>& extra = {},
                  const QString& program = programPath()) const
    {
        process.setProcessEnvironment(environment(extra));
        process.start(program, arguments);
    }

    // Waits for the end and gathers the output. What a test has already read from stderr is no
    // longer in the process, so it is handed in and put back in front; otherwise the checks would
    // miss the early lines.
    static CliRun finish(QProcess& process, const QByteArray& errSoFar = QByteArray())
    {
        CliRun run = zntest::finishRun(process, runTimeoutMs);
        run.err.prepend(errSoFar);
        return run;
    }

    // One whole run from start to end, for tests that need not interfere with it.
    CliRun runCli(const QStringList& arguments, const QMap<QString, QString>& extra = {},
                  const QByteArray& standardInput = QByteArray(), const QString& program = programPath()) const
    {
        QProcess process;
        startCli(process, arguments, extra, program);
        process.write(standardInput);
        // Gives the run an end of input after the bytes written, without which one that reads its
        // document from "-" would go on waiting for more.
        process.closeWriteChannel();
        return finish(process);
    }

    // The child's process id, from the line -v prints once it serves; 0 if none came.
    static qint64 waitForChild(QProcess& cli, QByteArray* err)
    {
        // Needs a run started with -v. All that is read is added to err, which the caller passes
        // on to finish().
        qint64 pid = 0;
        zntest::waitFor(
            [&] {
                *err += cli.readAllStandardError();
                // The whole text so far is searched again each time, since the line may arrive in
                // pieces.
                const QRegularExpressionMatch match = childLine.match(QString::fromUtf8(*err));
                pid = match.hasMatch() ? match.captured(1).toLongLong() : 0;
                // Also stops when the run has ended, so that a failed start is reported at once
                // and not after the full timeout.
                return pid != 0 || cli.state() == QProcess::NotRunning;
            },
            runTimeoutMs);
        return pid;
    }

    // Writes the document afresh and returns the arguments that convert it to notes.html in the
    // test's directory; callers append their own options with <<.
    QStringList convertNotes()
    {
        return {write(QStringLiteral("notes.md"), "# Notes\n\nSome *words*.\n"), QStringLiteral("-o"),
                path(QStringLiteral("notes.html"))};
    }

    QTemporaryDir m_directory;
    QTemporaryDir m_cliTemporary;
};

// --- where the service comes from, and what happens when it will not serve ---------------------

struct ProgramRow
{
    // Names the case in the test's output.
    const char* name;
    // The program ZNTRANSFER_CONVD names, made in the fixture's directory; empty: none set.
    std::function<QString(const CliLocalService&)> program;
    // Also decides whether notes.html must exist: only an exit code of 0 goes with a result.
    int exitCode;
    // What stderr says, with %1 the program's path.
    QStringList said;
    bool recorded = false;  // the program was the recording one, and it ran
};
ZNTEST_PRINT_ROW_AS_ITS_NAME(ProgramRow)

using CliServiceProgram = zntest::TableTest<CliLocalService, ProgramRow>;

// Each row is run the same way: make the program if there is one, convert, then compare exit code,
// messages, the result file and the record.
TEST_P(CliServiceProgram, ServesOrFailsNamingTheProgramAndWhatItSaid)
{
    const ProgramRow& row = GetParam();
    // The row's function is called only now because the directory its script goes into is made
    // anew for each test, long after the table was built.
    const QString program = row.program ? row.program(*this) : QString();
    QMap<QString, QString> extra;
    // Without a program the variable stays unset, which is not the same as naming an empty one.
    if (!program.isEmpty())
        extra.insert(QStringLiteral("ZNTRANSFER_CONVD"), program);
    const CliRun run = runCli(convertNotes(), extra);
    ASSERT_TRUE(run.finished);
    ASSERT_EQ(run.exitStatus, QProcess::NormalExit);
    EXPECT_EQ(run.exitCode, row.exitCode) << describe(run);
    // A text without %1 comes back from arg() unchanged, though Qt prints a warning; the success
    // rows rely on that.
    for (const QString& text : row.said)
        EXPECT_TRUE(run.err.contains(text.arg(program).toUtf8())) << text.toStdString() << "\n" << describe(run);
    EXPECT_EQ(QFileInfo::exists(path(QStringLiteral("notes.html"))), row.exitCode == 0);
    // Both successful rows end with 0, so only this tells whether the named program ran or the one
    // beside zntransfer did.
    EXPECT_EQ(QFileInfo::exists(path(QStringLiteral("arguments"))), row.recorded);
}

// Rows whose service fails to start all end with 1 and differ in what is said. The functions make
// their scripts in the fixture they are given, and those that should not fail by ending replace
// themselves with a long sleep.
INSTANTIATE_TEST_SUITE_P(
    Programs, CliServiceProgram,
    ::testing::Values(
        ProgramRow{"besideTheProgram", nullptr, 0, {QStringLiteral("result written to")}},
        ProgramRow{"namedByTheEnvironment", [](const CliLocalService& f) { return f.recordingService(); }, 0, {QStringLiteral("result written to")}, true},
        ProgramRow{"namedButMissing", [](const CliLocalService&) { return QStringLiteral("/nonexistent/zn-convd"); }, 1,
                   {QStringLiteral("ZNTRANSFER_CONVD names %1, which is no program that can be run")}},
        ProgramRow{"endsAtOnce", [](const CliLocalService&) { return QStringLiteral("/bin/false"); }, 1,
                   {QStringLiteral("the local conversion service %1 ended before it served, saying nothing")}},
        ProgramRow{"endsWithAReason",
                   [](const CliLocalService& f) {
                       return f.script(QStringLiteral("failing"),
                                                            "echo 'zn-convd: port taken' >&2\nexit 1\n");
                   },
                   1, {QStringLiteral("the local conversion service %1 ended before it served; it said: zn-convd: port taken")}},
        ProgramRow{"saysSomethingElse",
                   [](const CliLocalService& f) {
                       // The process stays alive after its one line, so the run must fail over the
                       // text and not over an early end. Through exec the sleep is the child
                       // itself, and ending the child leaves nothing behind.
                       return f.script(QStringLiteral("chatty"), "echo hello\nexec sleep 60\n");
                   },
                   1, {QStringLiteral("the local conversion service %1 said something else than where it listens")}},
        ProgramRow{"announcesAnotherHost",
                   [](const CliLocalService& f) {
                       // The line has the right form but names another host than the loopback
                       // address the child was told to listen on; it is refused like any other
                       // unexpected text.
                       return f.script(QStringLiteral("elsewhere"),
                                                            "echo 'zn-convd: listening on http://192.0.2.1:80'\n"
                                                            "exec sleep 60\n");
                   },
                   1, {QStringLiteral("the local conversion service %1 said something else than where it listens")}},
        ProgramRow{"neverSaysWhereItListens",
                   [](const CliLocalService& f) {
                       // Sleeps far longer than the 10 s the run allows, so it is the run that
                       // gives up first.
                       return f.script(QStringLiteral("silent"), "exec sleep 60\n");
                   },
                   1, {QStringLiteral("the local conversion service %1 did not say where it listens within 10 s")}}),
    zntest::RowName());

// Not installed beside the program and not named: the error says where it looked and how to name one.
TEST_F(CliLocalService, MissingServiceSaysWhereItLookedAndWhatNamesAnother)
{
    QTemporaryDir alone;
    ASSERT_TRUE(alone.isValid());
    // A copy in a directory of its own has no zn-convd next to it, and the error must name exactly
    // that directory.
    const QString copy = QDir(alone.path()).filePath(QStringLiteral("zntransfer"));
    ASSERT_TRUE(QFile::copy(programPath(), copy));
    // The module is not beside the copy either, so it is named here; the service is then the only
    // thing that cannot be found.
    const QMap<QString, QString> module{{QStringLiteral("ZNTRANSFER_MODULE"), QStringLiteral(ZN_MODULE_PATH)}};
    const CliRun run = runCli(convertNotes(), module, {}, copy);
    ASSERT_TRUE(run.finished);
    EXPECT_EQ(run.exitCode, 1) << describe(run);
    EXPECT_TRUE(run.err.contains(QStringLiteral("zntransfer: the local conversion service is not installed: no %1 "
                                                "beside this program; ZNTRANSFER_CONVD may name it")
                                     .arg(QDir(alone.path()).filePath(QStringLiteral("zn-convd")))
                                     .toUtf8()))
        << describe(run);
}

// --- what the child is given -------------------------------------------------------------------

// The secret goes through the environment, and the user's secret for other services does
// not; the child's store lies in the run's temporary directory; standard input, here the
// document itself, is not the child's.
TEST_F(CliLocalService, ChildGetsItsSecretThroughItsEnvironmentAndNotTheRunsInput)
{
    // The document comes through the pipe, so its format is given with --from.
    const CliRun run = runCli({QStringLiteral("-"), QStringLiteral("--from"), QStringLiteral("md"), QStringLiteral("-o"),
                               path(QStringLiteral("notes.html"))},
                              {{QStringLiteral("ZNTRANSFER_CONVD"), recordingService()},
                               {QStringLiteral("ZNTRANSFER_SECRET_KEY"), QStringLiteral("the-users-own")}},
                              "# From a pipe\n");
    ASSERT_EQ(run.exitCode, 0) << describe(run);
    // Shows that the run read the pipe to the end and sent its content on, even though the child
    // has no part in that input.
    EXPECT_TRUE(read(QStringLiteral("notes.html")).contains("From a pipe"));
    const QByteArray secret = read(QStringLiteral("secret"));
    const QStringList arguments = QString::fromUtf8(read(QStringLiteral("arguments"))).split(QLatin1Char('\n'));
    // Comes before the search below: an empty secret would be found in any text, and a failed
    // record would then look like a leaked key.
    EXPECT_GE(secret.size(), 32);
    EXPECT_FALSE(read(QStringLiteral("arguments")).contains(secret));
    EXPECT_FALSE(arguments.contains(QStringLiteral("--secret-key")));
    // Each is looked for as a whole line of the record. Port 0 lets the system choose a free port,
    // which is why the child has to say where it listens.
    for (const char* expected : {"--listen", "127.0.0.1:0", "--access-key", "--address-store-share", "--address-upload-share"})
        EXPECT_TRUE(arguments.contains(QLatin1String(expected))) << expected;
    // Together with the check in TearDown this shows that the child's files lie where the run
    // removes them.
    EXPECT_TRUE(QString::fromUtf8(read(QStringLiteral("tmpdir"))).startsWith(m_cliTemporary.path()))
        << read(QStringLiteral("tmpdir")).toStdString();
    EXPECT_EQ(read(QStringLiteral("stdin")).trimmed(), QByteArray("/dev/null"));
    // Checked first because read() gives the same empty result for a file that was never written.
    EXPECT_TRUE(QFileInfo::exists(path(QStringLiteral("user-secret"))));
    EXPECT_EQ(read(QStringLiteral("user-secret")), QByteArray());
}

// The user's own documents convert in the sandbox where there is one and without it where
// there is none, and then the service's warning reaches the user, before the run's own lines.
TEST_F(CliLocalService, ChildConvertsInTheSandboxWhereThereIsOneAndElseWarnsThroughTheHost)
{
    struct Row
    {
        const char* name;
        QString path;
        bool sandbox;
    };
    // The first row expects what the sandbox probe finds on this machine, so the test holds with
    // and without one. The second hides every program looked up on the PATH; the recording script
    // still starts, since its interpreter is named by an absolute path.
    const Row rows[] = {
        {"systemPath", qEnvironmentVariable("PATH"), ZnSandbox::host().available()},
        {"noBubblewrapOnThePath", QStringLiteral("/nonexistent"), false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const CliRun run =
            runCli(convertNotes() << QStringLiteral("--force"),
                   {{QStringLiteral("ZNTRANSFER_CONVD"), recordingService()}, {QStringLiteral("PATH"), row.path}});
        ASSERT_EQ(run.exitCode, 0) << describe(run);
        const QStringList arguments = QString::fromUtf8(read(QStringLiteral("arguments"))).split(QLatin1Char('\n'));
        EXPECT_TRUE(arguments.contains(QStringLiteral("--sandbox-where-available")));
        EXPECT_FALSE(arguments.contains(QStringLiteral("--unsafe-no-sandbox")));
        // Only the beginning is compared, as the reason in the parentheses depends on the machine.
        const QByteArray warning = "zntransfer: warning: conversions run without a sandbox here (";
        EXPECT_EQ(run.err.contains(warning), !row.sandbox) << describe(run);
        if (!row.sandbox) {
            EXPECT_TRUE(run.err.startsWith(warning)) << describe(run);
            EXPECT_EQ(run.err.count(warning), 1) << describe(run);
        }
    }
}

// --- the child is gone however the run ends ----------------------------------------------------

enum class Ending { Normal, Failure, Timeout, Terminate, Kill };

struct EndingRow
{
    const char* name;
    // The test itself acts only on Terminate and Kill; the other endings come about through the
    // arguments of the row.
    Ending ending;
    QString serviceArguments;  // to the real zn-convd, which holds or fails the run
    QStringList cliArguments;
    int exitCode;  // -1: killed
};
ZNTEST_PRINT_ROW_AS_ITS_NAME(EndingRow)

using CliChildEnd = zntest::TableTest<CliLocalService, EndingRow>;

// Learns the child's process id while the run is alive, lets the run end in the row's way, and
// then watches that id until it is gone.
TEST_P(CliChildEnd, ChildIsGoneWhenTheRunHasEnded)
{
    const EndingRow& row = GetParam();
    QProcess cli;
    // The -v is what makes the run print the line with the child's id.
    startCli(cli, convertNotes() << QStringLiteral("-v") << row.cliArguments,
             {{QStringLiteral("ZNTRANSFER_CONVD"), recordingService(row.serviceArguments)}});
    QByteArray err;
    const qint64 child = waitForChild(cli, &err);
    ASSERT_NE(child, 0) << err.toStdString();
    if (row.ending == Ending::Terminate || row.ending == Ending::Kill) {
        // Waits until the conversion is under way, so that the signal does not fall into the start
        // of the service, which has a test of its own. The query held by the service keeps the run
        // from finishing first.
        ASSERT_TRUE(zntest::waitFor([&] { return (err += cli.readAllStandardError()).contains("converting"); }, runTimeoutMs))
            << err.toStdString();
        ::kill(static_cast<pid_t>(cli.processId()), row.ending == Ending::Kill ? SIGKILL : SIGTERM);
    }
    const CliRun run = finish(cli, err);
    ASSERT_TRUE(run.finished);
    // A process killed by a signal has no exit code of its own to compare.
    if (row.exitCode < 0)
        EXPECT_EQ(run.exitStatus, QProcess::CrashExit);
    else
        EXPECT_EQ(run.exitCode, row.exitCode) << describe(run);
    // The child may outlive the run by a moment, above all when the run was killed and could not
    // stop it, so some time is allowed.
    EXPECT_TRUE(zntest::waitFor([&] { return processIsGone(child); }, 10000)) << "child " << child << " still runs";
    if (row.ending == Ending::Kill) {
        // Nobody was left to remove the run's temporary directory: the test does.
        QDir(m_cliTemporary.path()).removeRecursively();
        // Made again because TearDown lists this directory. The clearing waits until the child is
        // gone, as a living one could still write into it.
        QDir().mkpath(m_cliTemporary.path());
    }
}

// The codes keep the endings apart: 4 for the refused commit, 124 for the timeout, and 143 for
// SIGTERM, which is 128 + 15.
INSTANTIATE_TEST_SUITE_P(
    Endings, CliChildEnd,
    ::testing::Values(
        EndingRow{"normalEnd", Ending::Normal, QString(), {}, 0},
        EndingRow{"commitRefused", Ending::Failure, QStringLiteral("--fault commit:1:status=403"), {}, 4},
        EndingRow{"timeout", Ending::Timeout, heldQueries, {QStringLiteral("--timeout"), QStringLiteral("1")}, 124},
        EndingRow{"terminated", Ending::Terminate, heldQueries, {}, 143},
        EndingRow{"killed", Ending::Kill, heldQueries, {}, -1}),
    zntest::RowName());

// An interrupt while the service has not yet said where it listens ends the run at once.
TEST_F(CliLocalService, InterruptWhileTheServiceStartsEndsTheRunAndTheChild)
{
    QProcess cli;
    // The script never says where it listens, so the run stays in its starting phase until the
    // signal comes.
    startCli(cli, convertNotes(), {{QStringLiteral("ZNTRANSFER_CONVD"), script(QStringLiteral("slow"), "exec sleep 60\n")}});
    qint64 child = 0;
    ASSERT_TRUE(zntest::waitFor(
        [&] {
            // No line with the process id can appear before the service serves, so it is taken
            // from /proc instead.
            child = childOf(cli.processId());
            return child != 0;
        },
        runTimeoutMs));
    ::kill(static_cast<pid_t>(cli.processId()), SIGINT);
    const CliRun run = finish(cli);
    ASSERT_TRUE(run.finished);
    // 128 + 2, the number of SIGINT.
    EXPECT_EQ(run.exitCode, 130) << describe(run);
    EXPECT_TRUE(run.err.contains("zntransfer: interrupted while the local conversion service started")) << describe(run);
    // At this point nothing has been handed to the service yet, so there is no conversion to speak
    // of cancelling.
    EXPECT_FALSE(run.err.contains("cancelling")) << describe(run);
    EXPECT_TRUE(zntest::waitFor([&] { return processIsGone(child); }, 10000)) << "child " << child << " still runs";
}

// A service that dies under a run fails it, saying so, rather than leaving it waiting.
TEST_F(CliLocalService, ChildThatDiesDuringTheRunFailsItSayingSo)
{
    QProcess cli;
    // The held query keeps the run waiting for an answer, so the child's death falls in the middle
    // of it.
    startCli(cli, convertNotes() << QStringLiteral("-v"),
             {{QStringLiteral("ZNTRANSFER_CONVD"), recordingService(heldQueries)}});
    QByteArray err;
    const qint64 child = waitForChild(cli, &err);
    ASSERT_NE(child, 0) << err.toStdString();
    // The job has ended and its result is being asked for, by a query the service holds.
    ASSERT_TRUE(zntest::waitFor([&] { return (err += cli.readAllStandardError()).contains("zn-convd: job "); },
                                runTimeoutMs))
        << err.toStdString();
    ::kill(static_cast<pid_t>(child), SIGKILL);
    const CliRun run = finish(cli, err);
    ASSERT_TRUE(run.finished);
    // Another code than the 1 of a service that never came to serve.
    EXPECT_EQ(run.exitCode, 3) << describe(run);
    EXPECT_TRUE(run.err.contains("zntransfer: the local conversion service ended unexpectedly: it was killed"))
        << describe(run);
    EXPECT_FALSE(QFileInfo::exists(path(QStringLiteral("notes.html"))));
}

// --- what -v shows -----------------------------------------------------------------------------

struct VerboseRow
{
    const char* name;
    QStringList arguments;
    // Selects where the requests and job lines are looked for: JSON events on stdout, or text
    // lines on stderr.
    bool json;
    bool saysWritten;
};
ZNTEST_PRINT_ROW_AS_ITS_NAME(VerboseRow)

using CliVerbose = zntest::TableTest<CliLocalService, VerboseRow>;

// Both forms of output are brought into the same two lists, requests as "method path status" and
// job lines, so that the checks after them are shared by all rows.
TEST_P(CliVerbose, ShowsEveryRequestAndTheJobsLineButNoKey)
{
    const VerboseRow& row = GetParam();
    const CliRun run = runCli(convertNotes() << row.arguments, {{QStringLiteral("ZNTRANSFER_CONVD"), recordingService()}});
    ASSERT_EQ(run.exitCode, 0) << describe(run);
    QStringList requests;
    QStringList jobs;
    if (row.json) {
        for (const QByteArray& line : run.out.split('\n')) {
            // A line that is not JSON, such as the empty one after the last newline, gives an
            // empty object and matches neither event.
            const QJsonObject event = QJsonDocument::fromJson(line).object();
            if (event.value(QStringLiteral("event")) == QLatin1String("request")) {
                // A missing value reads as -1 and so fails the check, while 0 ms is allowed.
                EXPECT_GE(event.value(QStringLiteral("ms")).toInt(-1), 0) << line.toStdString();
                requests.append(QStringLiteral("%1 %2 %3").arg(event.value(QStringLiteral("method")).toString(),
                                                              event.value(QStringLiteral("path")).toString())
                                    .arg(event.value(QStringLiteral("status")).toInt()));
            }
            if (event.value(QStringLiteral("event")) == QLatin1String("service_log"))
                jobs.append(event.value(QStringLiteral("line")).toString());
        }
    } else {
        QRegularExpressionMatchIterator it = requestLine.globalMatch(QString::fromUtf8(run.err));
        while (it.hasNext()) {
            const QRegularExpressionMatch match = it.next();
            requests.append(QStringLiteral("%1 %2 %3").arg(match.captured(1), match.captured(2), match.captured(3)));
        }
        QRegularExpressionMatchIterator job = jobLine.globalMatch(QString::fromUtf8(run.err));
        while (job.hasNext())
            jobs.append(job.next().captured(0));
    }
    // Ids differ from run to run; an attempt without a reply, tried again, may come between.
    static const QRegularExpression id(QStringLiteral("/([UJR])[0-9a-f]{24}"));
    QStringList answered;
    for (QString request : qAsConst(requests)) {
        // The space matters: status 0 marks an attempt without a reply, whereas "PUT
        // /api/v5/upload 200" ends in 0 too but not in " 0". In what is kept, an id such as U and
        // its 24 hex digits is cut down to the U.
        if (!request.endsWith(QLatin1String(" 0")))
            answered.append(request.replace(id, QStringLiteral("/\\1")));
    }
    // The complete exchange in its order, so a request too many, such as a second query, fails as
    // well. The 206 is the HTTP status for partial content.
    EXPECT_EQ(answered, (QStringList{QStringLiteral("PUT /api/v5/upload 200"), QStringLiteral("POST /api/v5/upload/U 200"),
                                     QStringLiteral("PUT /api/v5/upload/U 200"),
                                     QStringLiteral("POST /api/v5/commit/zntransfer 200"),
                                     QStringLiteral("GET /api/v5/query/J 200"), QStringLiteral("GET /api/v5/download/J/R 206")}))
        << describe(run);
    // Must stop the test on failure, since the next line takes the first element.
    ASSERT_EQ(jobs.size(), 1) << describe(run);
    EXPECT_TRUE(jobs.first().contains(QStringLiteral("md to html: done"))) << describe(run);
    EXPECT_EQ(run.err.contains("result written to"), row.saysWritten) << describe(run);

    const QByteArray secret = read(QStringLiteral("secret"));
    const QStringList arguments = QString::fromUtf8(read(QStringLiteral("arguments"))).split(QLatin1Char('\n'));
    // The record has one argument to a line, so the key is the line after its option.
    const QString accessKey = arguments.value(arguments.indexOf(QStringLiteral("--access-key")) + 1);
    // As above, an empty key would be found in any text, so both must be real before the output is
    // searched for them.
    ASSERT_GE(secret.size(), 32);
    ASSERT_FALSE(accessKey.isEmpty());
    EXPECT_FALSE(run.err.contains(secret));
    EXPECT_FALSE(run.err.contains(accessKey.toUtf8()));
}

// The second row shows that --quiet drops the closing message but not what --verbose asks for; the
// third, that the message still goes to stderr when the events are JSON.
INSTANTIATE_TEST_SUITE_P(
    Runs, CliVerbose,
    ::testing::Values(VerboseRow{"text", {QStringLiteral("-v")}, false, true},
                      VerboseRow{"overQuiet", {QStringLiteral("--verbose"), QStringLiteral("--quiet")}, false, false},
                      VerboseRow{"json", {QStringLiteral("-v"), QStringLiteral("--json")}, true, true}),
    zntest::RowName());

// The counterpart of the table above, with the service found beside the program: neither requests,
// nor the service's own lines, nor its process id may show.
TEST_F(CliLocalService, WithoutVerboseNoRequestOrJobLineIsShown)
{
    const CliRun run = runCli(convertNotes());
    ASSERT_EQ(run.exitCode, 0) << describe(run);
    EXPECT_FALSE(requestLine.match(QString::fromUtf8(run.err)).hasMatch()) << describe(run);
    EXPECT_FALSE(run.err.contains("zn-convd:")) << describe(run);
    EXPECT_FALSE(run.err.contains("local service: process")) << describe(run);
}

// --- what the host loads -----------------------------------------------------------------------

// zntransfer is a host of the module: QtCore and the module's own libraries, no QtGui.
TEST_F(CliLocalService, RunningHostHasNoQtGuiLoaded)
{
    QProcess cli;
    // The held query keeps the process alive while its memory map is read.
    startCli(cli, convertNotes() << QStringLiteral("-v"),
             {{QStringLiteral("ZNTRANSFER_CONVD"), recordingService(heldQueries)}});
    QByteArray err;
    ASSERT_NE(waitForChild(cli, &err), 0) << err.toStdString();
    // By the time it reports converting, the run has the module loaded and in use; an earlier look
    // could miss libraries still to come.
    ASSERT_TRUE(zntest::waitFor([&] { return (err += cli.readAllStandardError()).contains("converting"); }, runTimeoutMs))
        << err.toStdString();
    QFile maps(QStringLiteral("/proc/%1/maps").arg(cli.processId()));
    ASSERT_TRUE(maps.open(QIODevice::ReadOnly));
    const QByteArray loaded = maps.readAll();
    // These two must be found first, for the absence of QtGui means something only if the map is
    // that of the right process at the right time.
    EXPECT_TRUE(loaded.contains("libQt5Core")) << "maps of the wrong process";
    EXPECT_TRUE(loaded.contains("libzntransfer")) << "the module is not loaded yet";
    EXPECT_FALSE(loaded.contains("libQt5Gui"));
    ::kill(static_cast<pid_t>(cli.processId()), SIGTERM);
    const CliRun run = finish(cli, err);
    // Ending by SIGTERM, 128 + 15, also gives the run the chance to remove its temporary files,
    // which TearDown checks.
    EXPECT_EQ(run.exitCode, 143) << describe(run);
}

} // namespace

#endif
