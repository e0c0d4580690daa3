/*
 * Installs the package from the build tree into a temporary prefix, then configures, builds and
 * runs a separate CMake project against that prefix, so a file left out of the install shows up as
 * a failed step. Each step is a child process whose failure text becomes the assertion message.
 * The steps depend on their order, since each works on what the earlier ones wrote, and a failed
 * one ends the test.
 */
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>

namespace {

constexpr int stepTimeoutMs = 90000;

// The build tree that produced the module under test: the nearest folder above it that
// holds a CMake cache.
QString buildTree()
{
    QDir dir = QFileInfo(QStringLiteral(ZN_MODULE_PATH)).absoluteDir();
    // The module's own folder is tried before its parents; cdUp() returns false at the root, which
    // ends the search with an empty string.
    do {
        if (dir.exists(QStringLiteral("CMakeCache.txt")))
            return dir.path();
    } while (dir.cdUp());
    return QString();
}

QString consumerSource()
{
    return QFileInfo(QStringLiteral(__FILE__)).absoluteDir().filePath(QStringLiteral("../consumer"));
}

// An instrumented module can only be loaded by an instrumented program.
QStringList sanitizerFlagsOf(const QString& tree)
{
    QFile cache(QDir(tree).filePath(QStringLiteral("CMakeCache.txt")));
    // The leading newline ties the match to the start of a cache line; a cache that can't be read
    // adds no flags.
    if (!cache.open(QIODevice::ReadOnly) || !cache.readAll().contains("\nZNTRANSFER_SANITIZE:BOOL=ON"))
        return {};
    const QString flags = QStringLiteral("-fsanitize=address,undefined");
    return {QStringLiteral("-DCMAKE_CXX_FLAGS=") + flags,
            QStringLiteral("-DCMAKE_EXE_LINKER_FLAGS=") + flags};
}

// Runs a program to its end; an empty result means it succeeded, else it says what failed.
std::string failureOf(const QString& program, const QStringList& arguments)
{
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(program, arguments);
    const bool finished = process.waitForFinished(stepTimeoutMs);
    const QByteArray output = process.readAll();
    // All three are needed: the exit code means nothing for a process that timed out, crashed or
    // did not start.
    if (finished && process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0)
        return std::string();
    const QString command = program + QLatin1Char(' ') + arguments.join(QLatin1Char(' '));
    return (command + QStringLiteral(": exit %1\n").arg(process.exitCode())).toStdString()
           + output.toStdString();
}

TEST(Install, HostProjectBuildsAgainstTheInstalledPackage)
{
    const QString tree = buildTree();
    ASSERT_FALSE(tree.isEmpty());
    ASSERT_TRUE(QFileInfo::exists(consumerSource() + QStringLiteral("/CMakeLists.txt")));
    QTemporaryDir work;
    const QString prefix = work.filePath(QStringLiteral("prefix"));
    const QString consumerBuild = work.filePath(QStringLiteral("consumer"));

    ASSERT_EQ(failureOf("cmake", {"--install", tree, "--prefix", prefix}), "");
    const QStringList publicHeaders =
        QDir(QFileInfo(QStringLiteral(__FILE__)).absoluteDir().filePath("../../include/zntransfer"))
            .entryList({"*.h"}, QDir::Files, QDir::Name);
    // Both lists are sorted by name, so a missing header fails as well as an extra one.
    EXPECT_EQ(QDir(prefix + "/include/zntransfer").entryList({"*.h"}, QDir::Files, QDir::Name),
              publicHeaders);

    ASSERT_EQ(failureOf("cmake", QStringList{"-S", consumerSource(), "-B", consumerBuild,
                                             "-DCMAKE_PREFIX_PATH=" + prefix}
                                     + sanitizerFlagsOf(tree)),
              "");
    ASSERT_EQ(failureOf("cmake", {"--build", consumerBuild}), "");
    EXPECT_EQ(failureOf(consumerBuild + "/zntransfer_consumer", {}), "");
}

} // namespace
