// The Debian package of the build tree under test: built with cpack, unpacked with dpkg -x
// into a temporary root, and used from there as a user would after installing it.

#include "support/TableRows.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QSet>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <memory>

namespace {

// Limit for one command, not for a whole test: a test that runs three commands may wait up to
// three times 110 seconds.
constexpr int stepTimeoutMs = 110000;

struct CommandRun
{
    bool succeeded = false;
    QByteArray out;
    QString failure;  // the command, its exit and its output, when it did not succeed
};

// Runs one program to its end and blocks meanwhile. No shell is involved: the arguments go over as
// a list, so paths with spaces need no quoting. An empty directory keeps the caller's working
// directory. A program still running after the timeout is killed when process goes out of scope.
CommandRun runCommand(const QString& program, const QStringList& arguments, const QProcessEnvironment& environment =
                                                                   QProcessEnvironment::systemEnvironment(),
        const QString& directory = QString())
{
    QProcess process;
    process.setProcessEnvironment(environment);
    if (!directory.isEmpty())
        process.setWorkingDirectory(directory);
    process.start(program, arguments);
    const bool finished = process.waitForFinished(stepTimeoutMs);
    CommandRun result;
    result.out = process.readAllStandardOutput();
    // All three conditions count. waitForFinished() is false on a timeout and when the program
    // could not start; the exit code may then still be 0, so without it a hung command would pass
    // as a success. The exit status rules out a crash.
    result.succeeded = finished && process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
    // The arg() call binds to the literal alone, before the concatenation, so a percent sign in
    // the command or in its output is never taken for a placeholder.
    if (!result.succeeded)
        result.failure = program + QLatin1Char(' ') + arguments.join(QLatin1Char(' '))
                         + QStringLiteral(": exit %1\n").arg(process.exitCode()) + QString::fromUtf8(result.out)
                         + QString::fromUtf8(process.readAllStandardError());
    return result;
}

// The build tree that produced the module under test: the nearest folder above it that
// holds a CMake cache.
QString buildTree()
{
    // The search begins in the module's own folder and moves up one parent at a time. cdUp() fails
    // at the file system root, which ends the loop; the empty string then tells the caller that no
    // tree was found.
    QDir dir = QFileInfo(QStringLiteral(ZN_MODULE_PATH)).absoluteDir();
    do {
        if (dir.exists(QStringLiteral("CMakeCache.txt")))
            return dir.path();
    } while (dir.cdUp());
    return QString();
}

// Reads one entry of the CMake cache, where a line has the form NAME:TYPE=VALUE. For the name
// CMAKE_PROJECT_VERSION, a line "CMAKE_PROJECT_VERSION:STATIC=1.2.3" gives "1.2.3". A cache that
// cannot be opened and an entry that is not there both give an empty string.
QString cacheValue(const QString& tree, const QString& name)
{
    QFile cache(QDir(tree).filePath(QStringLiteral("CMakeCache.txt")));
    if (!cache.open(QIODevice::ReadOnly))
        return QString();
    // Multiline mode lets ^ and $ match at each line of the file, which is read as one string. The
    // name is escaped so that it matches literally.
    const QRegularExpression line(QStringLiteral("^%1:[A-Z]+=(.*)$").arg(QRegularExpression::escape(name)),
                                  QRegularExpression::MultilineOption);
    return line.match(QString::fromUtf8(cache.readAll())).captured(1);
}

// The long options a program's --help names.
QStringList longOptionsOf(const QByteArray& help)
{
    static const QRegularExpression option(QStringLiteral("^\\s+(?:-\\w, )?(--[a-z][a-z0-9-]*)"),
                                           QRegularExpression::MultilineOption);
    QStringList options;
    for (auto it = option.globalMatch(QString::fromUtf8(help)); it.hasNext();)
        options << it.next().captured(1);
    return options;
}

// One package for the whole program: building it takes a while.
class PackageTest : public ::testing::Test
{
protected:
    // Every table is a test suite of its own; the first one builds the package for all.
    static void SetUpTestSuite()
    {
        // The static members are shared with the table suites derived from this class, and
        // googletest calls this function once for each suite. work is set before anything can
        // fail, so a failed build is not tried again; its message stays in setUpFailure and fails
        // the tests of the later suites too.
        if (work)
            return;
        // No suite tears this directory down, since later suites still read from it. It is removed
        // when the static pointer is destroyed at program exit.
        work = std::make_unique<QTemporaryDir>();
        const QString tree = buildTree();
        setUpFailure.clear();
        if (tree.isEmpty()) {
            setUpFailure = QStringLiteral("no build tree above ") + QStringLiteral(ZN_MODULE_PATH);
            return;
        }
        // The package goes to a directory of its own, so that a make deb in the same tree is
        // not disturbed.
        const CommandRun cpack = runCommand(QStringLiteral("cpack"),
                              {QStringLiteral("-G"), QStringLiteral("DEB"), QStringLiteral("--config"),
                               QDir(tree).filePath(QStringLiteral("CPackConfig.cmake")), QStringLiteral("-B"),
                               work->filePath(QStringLiteral("out"))},
                              QProcessEnvironment::systemEnvironment(), tree);
        if (!cpack.succeeded) {
            setUpFailure = cpack.failure;
            return;
        }
        // The version is part of the package's file name: 1.2.3 leads to
        // out/zntransfer_1.2.3_amd64.deb. If cpack names its file differently, dpkg finds nothing
        // at this path and the set-up fails.
        version = cacheValue(tree, QStringLiteral("CMAKE_PROJECT_VERSION"));
        packageFile = work->filePath(QStringLiteral("out/zntransfer_%1_amd64.deb").arg(version));
        root = work->filePath(QStringLiteral("root"));
        // dpkg -x only extracts the files. It needs no root rights, runs no maintainer scripts and
        // does not check or install dependencies, so the tools and libraries must already be on
        // the machine.
        const CommandRun unpack = runCommand(QStringLiteral("dpkg"), {QStringLiteral("-x"), packageFile, root});
        if (!unpack.succeeded)
            setUpFailure = unpack.failure;
    }

    // A fatal failure in SetUp() makes googletest skip the test body, so no test works on a
    // package that was not built or unpacked.
    void SetUp() override { ASSERT_TRUE(setUpFailure.isEmpty()) << setUpFailure.toStdString(); }

    // Turns a path below usr/ into one in the unpacked tree: "bin/zntransfer" becomes
    // usr/bin/zntransfer under root.
    static QString installed(const QString& path) { return root + QStringLiteral("/usr/") + path; }

    // Asked for a single field, dpkg-deb prints the bare value without the field's name; trimming
    // drops the line end. Each call starts a process of its own.
    static QString field(const QString& name)
    {
        return QString::fromUtf8(runCommand(QStringLiteral("dpkg-deb"), {QStringLiteral("-f"), packageFile, name}).out)
            .trimmed();
    }

    // Programs from the package, and nothing of the build tree on the way.
    static QProcessEnvironment userEnvironment()
    {
        // Starts from the caller's environment and changes only what could lead back to the build
        // tree. The package's bin folder goes first in PATH, so its programs win over others of
        // the same name. A module path or library path set in the caller's shell is dropped, as it
        // could replace the packaged module.
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("PATH"),
                           installed(QStringLiteral("bin:")) + environment.value(QStringLiteral("PATH")));
        environment.remove(QStringLiteral("ZNTRANSFER_MODULE"));
        environment.remove(QStringLiteral("LD_LIBRARY_PATH"));
        return environment;
    }

    // Not null as soon as a set-up was attempted, whether it succeeded or not.
    static std::unique_ptr<QTemporaryDir> work;
    // Empty when the package was built and unpacked; otherwise the reason, shown by each test that
    // fails on it.
    static QString setUpFailure;
    static QString version;
    static QString packageFile;
    static QString root;
};

std::unique_ptr<QTemporaryDir> PackageTest::work;
QString PackageTest::setUpFailure;
QString PackageTest::version;
QString PackageTest::packageFile;
QString PackageTest::root;

TEST_F(PackageTest, DeclaresItsNameVersionAndDependencies)
{
    EXPECT_EQ(field(QStringLiteral("Package")), QStringLiteral("zntransfer"));
    EXPECT_EQ(field(QStringLiteral("Version")), version);
    EXPECT_EQ(field(QStringLiteral("Architecture")), QStringLiteral("amd64"));
    // The pattern below matches whole package names in the comma-separated list: "libc6 (>= 2.34)"
    // counts as libc6, while "libc6-dev" does not.
    const QString depends = field(QStringLiteral("Depends"));
    // bubblewrap is declared; the libraries come from the programs' own links.
    for (const char* package : {"bubblewrap", "libqt5core5a", "libqt5network5", "libcurl4", "libmicrohttpd12", "libc6"})
        EXPECT_TRUE(depends.contains(QRegularExpression(QStringLiteral("(^|, )%1( |,|$)").arg(package))))
            << package << " missing in " << depends.toStdString();
    EXPECT_TRUE(field(QStringLiteral("Recommends")).contains(QStringLiteral("libreoffice-writer")));
}

struct InstalledFile
{
    const char* name;
    const char* path;  // below usr/
};
ZNTEST_PRINT_ROW_AS_ITS_NAME(InstalledFile)

class PackageFileTest : public zntest::TableTest<PackageTest, InstalledFile>
{
};

TEST_P(PackageFileTest, IsInThePackage)
{
    // isFile() is false for a missing path and for a directory, so a folder of the right name does
    // not pass.
    EXPECT_TRUE(QFileInfo(installed(QString::fromUtf8(GetParam().path))).isFile()) << GetParam().path;
}

// The completion files' names matter as much as their folders: bash-completion loads a file named
// after the command, and zsh looks for the command's name with an underscore in front.
INSTANTIATE_TEST_SUITE_P(Package, PackageFileTest,
                         ::testing::Values(InstalledFile{"Cli", "bin/zntransfer"},
                                           InstalledFile{"Service", "bin/zn-convd"},
                                           InstalledFile{"CliManPage", "share/man/man1/zntransfer.1.gz"},
                                           InstalledFile{"ServiceManPage", "share/man/man8/zn-convd.8.gz"},
                                           InstalledFile{"BashCompletion", "share/bash-completion/completions/zntransfer"},
                                           InstalledFile{"ZshCompletion", "share/zsh/vendor-completions/_zntransfer"}),
                         zntest::RowName());

TEST_F(PackageTest, HoldsEveryPublicHeader)
{
    const QStringList publicHeaders = QDir(QStringLiteral(ZN_SOURCE_DIR "/include/zntransfer"))
                                          .entryList({QStringLiteral("*.h")}, QDir::Files, QDir::Name);
    // Without this check a wrong source path would give two empty lists, and the comparison would
    // pass.
    ASSERT_FALSE(publicHeaders.isEmpty());
    // Both lists are sorted by name and compared as a whole, so a header missing from the package
    // fails, and so does one the source folder does not have.
    EXPECT_EQ(QDir(installed(QStringLiteral("include/zntransfer")))
                  .entryList({QStringLiteral("*.h")}, QDir::Files, QDir::Name),
              publicHeaders);
}

// A host project finds the module, its headers and its CMake package where the package put
// them, and the module it links creates a service.
TEST_F(PackageTest, HostProjectBuildsAgainstThePackage)
{
    const QString consumerBuild = work->filePath(QStringLiteral("consumer"));
    // The prefix path points CMake at the unpacked usr folder, where it looks for the package's
    // CMake files as it would in /usr after an installation.
    QStringList configure{QStringLiteral("-S"), QStringLiteral(ZN_SOURCE_DIR "/tests/consumer"), QStringLiteral("-B"),
                          consumerBuild, QStringLiteral("-DCMAKE_PREFIX_PATH=") + root + QStringLiteral("/usr")};
    // An instrumented module can only be loaded by an instrumented program.
    if (cacheValue(buildTree(), QStringLiteral("ZNTRANSFER_SANITIZE")) == QLatin1String("ON"))
        configure << QStringLiteral("-DCMAKE_CXX_FLAGS=-fsanitize=address,undefined")
                  << QStringLiteral("-DCMAKE_EXE_LINKER_FLAGS=-fsanitize=address,undefined");
    // Configure, build and run depend on one another, so the first two stop the test when they
    // fail and show their own output.
    const CommandRun cmake = runCommand(QStringLiteral("cmake"), configure);
    ASSERT_TRUE(cmake.succeeded) << cmake.failure.toStdString();
    const CommandRun build = runCommand(QStringLiteral("cmake"), {QStringLiteral("--build"), consumerBuild});
    ASSERT_TRUE(build.succeeded) << build.failure.toStdString();
    const CommandRun host = runCommand(consumerBuild + QStringLiteral("/zntransfer_consumer"), {});
    EXPECT_TRUE(host.succeeded) << host.failure.toStdString();
}

struct InstalledProgram
{
    // The program's name below serves three checks: it is the file in usr/bin, the first word of
    // the --version output and the name in the man page's NAME section.
    const char* name;
    const char* program;
    const char* manPage;  // below usr/share/man
};
ZNTEST_PRINT_ROW_AS_ITS_NAME(InstalledProgram)

class PackageProgramTest : public zntest::TableTest<PackageTest, InstalledProgram>
{
protected:
    // The program is started by its full path; the changed PATH matters for whatever it starts
    // itself.
    CommandRun runInstalled(const QStringList& arguments) const
    {
        return runCommand(installed(QStringLiteral("bin/")) + QString::fromUtf8(GetParam().program), arguments,
                   userEnvironment());
    }

    // The man page as man shows it, without the overstriking of a terminal's bold.
    CommandRun renderedManPage() const
    {
        QProcessEnvironment environment = userEnvironment();
        // A fixed width keeps the line breaks the same on every machine, and cat as the pager
        // keeps man from waiting for a key. man drops bold and underline when its output is not a
        // terminal unless MAN_KEEP_FORMATTING is non-empty, so an empty value overrides one set by
        // the caller.
        environment.insert(QStringLiteral("MANWIDTH"), QStringLiteral("80"));
        environment.insert(QStringLiteral("MANPAGER"), QStringLiteral("cat"));
        environment.insert(QStringLiteral("MAN_KEEP_FORMATTING"), QString());
        // With -l man formats the given file itself instead of searching its manual path, where an
        // installed copy of the page could be found first.
        return runCommand(QStringLiteral("man"),
                   {QStringLiteral("-l"), installed(QStringLiteral("share/man/")) + QString::fromUtf8(GetParam().manPage)},
                   environment);
    }
};

TEST_P(PackageProgramTest, RunsFromWhereThePackagePutIt)
{
    const CommandRun version = runInstalled({QStringLiteral("--version")});
    ASSERT_TRUE(version.succeeded) << version.failure.toStdString();
    // The local variable hides the fixture's version, hence this->version. For version 1.2.3 the
    // expected output is "zntransfer 1.2.3".
    EXPECT_EQ(version.out.trimmed(), QByteArray(GetParam().program) + ' ' + this->version.toUtf8());
}

TEST_P(PackageProgramTest, ManPageRendersWithItsName)
{
    const CommandRun page = renderedManPage();
    ASSERT_TRUE(page.succeeded) << page.failure.toStdString();
    const QString text = QString::fromUtf8(page.out);
    // The seven blanks are the indent man gives to the text of a section.
    EXPECT_TRUE(text.contains(QStringLiteral("NAME\n       ") + QString::fromUtf8(GetParam().program) + QStringLiteral(" - ")))
        << text.toStdString();
    for (const char* section : {"SYNOPSIS", "OPTIONS", "EXIT STATUS"})
        EXPECT_TRUE(text.contains(QLatin1String(section))) << section;
}

// The man page keeps up with the program: every option --help names is described there.
TEST_P(PackageProgramTest, ManPageDescribesEveryOptionOfTheHelp)
{
    const CommandRun help = runInstalled({QStringLiteral("--help")});
    ASSERT_TRUE(help.succeeded) << help.failure.toStdString();
    const QStringList options = longOptionsOf(help.out);
    // If the help changes its layout and the pattern finds next to nothing, the loop below would
    // check nothing and pass; the minimum prevents that.
    ASSERT_GE(options.size(), 5) << help.out.toStdString();
    const CommandRun page = renderedManPage();
    ASSERT_TRUE(page.succeeded) << page.failure.toStdString();
    const QString text = QString::fromUtf8(page.out);
    // An option counts as described only where it opens a line at the seven-blank indent, alone or
    // after its short form. A mention inside another option's description, which is indented
    // further, is not enough.
    for (const QString& option : options)
        EXPECT_TRUE(text.contains(QRegularExpression(QStringLiteral("^       (-\\w, )?%1\\b").arg(option),
                                                     QRegularExpression::MultilineOption)))
            << option.toStdString() << " is not described in " << GetParam().manPage;
}

INSTANTIATE_TEST_SUITE_P(Package, PackageProgramTest,
                         ::testing::Values(InstalledProgram{"Cli", "zntransfer", "man1/zntransfer.1.gz"},
                                           InstalledProgram{"Service", "zn-convd", "man8/zn-convd.8.gz"}),
                         zntest::RowName());

// The installed program converts the sample document, with the module and the service's
// conversion child from the package.
TEST_F(PackageTest, InstalledCliConvertsTheSample)
{
    // The program also runs in this folder, so files it writes to its working directory are
    // removed with it.
    QTemporaryDir results;
    const QString pdf = results.filePath(QStringLiteral("sample.pdf"));
    const CommandRun convert = runCommand(installed(QStringLiteral("bin/zntransfer")),
                            {QStringLiteral(ZN_SOURCE_DIR "/docs/sample.md"), QStringLiteral("-o"), pdf,
                             QStringLiteral("--quiet")},
                            userEnvironment(), results.path());
    ASSERT_TRUE(convert.succeeded) << convert.failure.toStdString();
    QFile result(pdf);
    ASSERT_TRUE(result.open(QIODevice::ReadOnly));
    // Every PDF file begins with this signature. The test checks the kind of file, not its text or
    // layout.
    EXPECT_EQ(result.read(5), QByteArray("%PDF-"));
}

struct CompletionCase
{
    const char* name;
    const char* words;     // the command line typed so far; the last word is being completed
    const char* expected;  // a word that must be offered
    const char* refused;   // a word that must not be, or empty
};
ZNTEST_PRINT_ROW_AS_ITS_NAME(CompletionCase)

class BashCompletionTest : public zntest::TableTest<PackageTest, CompletionCase>
{
};

// Sources the installed completion in a plain bash, without the bash-completion package,
// and asks it what it offers, in a directory that holds "notes.md" and "results/", with a
// config file of the profiles "work" and "home".
TEST_P(BashCompletionTest, OffersTheWordsThatFitThere)
{
    QTemporaryDir directory;
    // Opening for writing is enough to create the file; completion needs only its name.
    QFile notes(directory.filePath(QStringLiteral("notes.md")));
    ASSERT_TRUE(notes.open(QIODevice::WriteOnly));
    notes.close();
    ASSERT_TRUE(QDir(directory.path()).mkdir(QStringLiteral("results")));
    // The config file lies inside results, so the working directory itself lists just notes.md and
    // results.
    QFile config(directory.filePath(QStringLiteral("results/config")));
    ASSERT_TRUE(config.open(QIODevice::WriteOnly));
    // The content covers a key before the first section, the default section, a plain profile and
    // one with blanks around and inside its brackets, which must be offered as "home".
    config.write("jobs = 2\n[default]\n[work]\nserver = http://127.0.0.1:1\n [ home ]\n");
    config.close();
    QProcessEnvironment environment = userEnvironment();
    environment.insert(QStringLiteral("ZNTRANSFER_CONFIG"), config.fileName());

    // Does by hand what bash does on Tab. $1 is the completion file and $2 the typed line; exit 3
    // means the file could not be sourced, 4 that it registered nothing for zntransfer. read drops
    // a trailing blank, so the case line adds an empty last word. "zntransfer --profile " thus
    // becomes three words with COMP_CWORD 2, while "zntransfer no" becomes two with COMP_CWORD 1.
    // The function leaves its offers in COMPREPLY, printed one to a line.
    const QString script = QStringLiteral(
        "source \"$1\" || exit 3\n"
        "complete -p zntransfer >/dev/null || exit 4\n"
        "read -r -a COMP_WORDS <<< \"$2\"\n"
        "case $2 in *' ') COMP_WORDS+=(''); esac\n"
        "COMP_CWORD=$((${#COMP_WORDS[@]} - 1))\n"
        "_zntransfer\n"
        "printf '%s\\n' \"${COMPREPLY[@]}\"\n");
    // The second "bash" fills $0, so that the completion file becomes $1 and the typed words $2.
    // The working directory decides which file names can be offered.
    const CommandRun completion = runCommand(QStringLiteral("bash"),
                               {QStringLiteral("--norc"), QStringLiteral("-c"), script, QStringLiteral("bash"),
                                installed(QStringLiteral("share/bash-completion/completions/zntransfer")),
                                QString::fromUtf8(GetParam().words)},
                               environment, directory.path());
    ASSERT_TRUE(completion.succeeded) << completion.failure.toStdString();
    // Each line is compared as a whole, so an offered "--output-dir" does not count as "--output".
    const QList<QByteArray> offered = completion.out.split('\n');
    EXPECT_TRUE(offered.contains(GetParam().expected)) << completion.out.toStdString();
    // The output ends in a line break, so the split leaves an empty element at the end. Looking
    // for an empty refused word would therefore find one each time.
    if (*GetParam().refused) {
        EXPECT_FALSE(offered.contains(GetParam().refused)) << completion.out.toStdString();
    }
}

// The refused words show that a filter works: "html" does not begin with the typed "p", "notes.md"
// is no directory for --output-dir, and "default" is a section of the config file but not offered
// as a profile.
INSTANTIATE_TEST_SUITE_P(
    Package, BashCompletionTest,
    ::testing::Values(CompletionCase{"LongOption", "zntransfer --out", "--output", "--json"},
                      CompletionCase{"OptionNamedByHelp", "zntransfer --", "--secret-key-file", ""},
                      CompletionCase{"ShortOption", "zntransfer -", "-o", ""},
                      CompletionCase{"TargetFormat", "zntransfer notes.md --to p", "pdf", "html"},
                      CompletionCase{"SourceFormat", "zntransfer - --from ", "md", ""},
                      CompletionCase{"InputFile", "zntransfer no", "notes.md", "results"},
                      CompletionCase{"OutputDirectory", "zntransfer notes.md --output-dir ", "results", "notes.md"},
                      CompletionCase{"OutputFile", "zntransfer notes.md -o no", "notes.md", ""},
                      CompletionCase{"ShortSourceFormat", "zntransfer README -f m", "md", "pdf"},
                      CompletionCase{"ListFormats", "zntransfer --list-f", "--list-formats", ""},
                      CompletionCase{"ProfileOfTheConfigFile", "zntransfer --profile ", "work", "default"},
                      CompletionCase{"ProfileWithSpaces", "zntransfer --profile h", "home", "work"}),
    zntest::RowName());

// zsh reads the installed completion and it names every option --help names.
TEST_F(PackageTest, ZshCompletionParsesAndCoversEveryOption)
{
    const QString file = installed(QStringLiteral("share/zsh/vendor-completions/_zntransfer"));
    // With -n zsh reads the file and reports syntax errors without running any of it.
    const CommandRun parse = runCommand(QStringLiteral("zsh"), {QStringLiteral("-n"), file});
    ASSERT_TRUE(parse.succeeded) << parse.failure.toStdString();

    const CommandRun help = runCommand(installed(QStringLiteral("bin/zntransfer")), {QStringLiteral("--help")}, userEnvironment());
    ASSERT_TRUE(help.succeeded) << help.failure.toStdString();
    QFile completion(file);
    ASSERT_TRUE(completion.open(QIODevice::ReadOnly));
    const QString text = QString::fromUtf8(completion.readAll());
    const QStringList options = longOptionsOf(help.out);
    ASSERT_GE(options.size(), 5);
    // The character after the option must be one that can follow it in a zsh completion
    // specification: an equals sign, an opening bracket, a comma or a closing brace. That way
    // "--output-dir" does not stand in for "--output".
    for (const QString& option : options)
        EXPECT_TRUE(text.contains(QRegularExpression(QRegularExpression::escape(option) + QStringLiteral("[=\\[,}]"))))
            << option.toStdString() << " is not completed by zsh";
}

} // namespace
