/*
 * Checks a writer that collects a result in a hidden part file beside the output path and gives it
 * the output's name only on commit. The usual order is construction with the output path, create,
 * write, then commit with the expected size; a refusal shows at create, and discard or destruction
 * ends the work without a result. The tests then compare the output's content and list the
 * directory for part files left over. Tests that touch the disk use a temporary directory of their
 * own, so they share no files.
 */
#include "engine/ZnOutputPartFile.h"
#include "support/QtPrinters.h"
#include "support/TableRows.h"
#include "support/TestContent.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#if defined(Q_OS_UNIX)
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace {

// A limit in bytes, not characters, which is why names are measured by their UTF-8 size below.
constexpr int nameMax = 255;

QStringList partFilesIn(const QString& directory)
{
    // Part names begin with a dot, so without the Hidden flag the list would be empty even when a
    // part file was left behind, and the checks for an empty list would prove nothing.
    return QDir(directory).entryList({QStringLiteral(".*.part")},
                                     QDir::Files | QDir::Hidden | QDir::System);
}

struct NameCase
{
    const char* name;
    QString outputName;
};

ZNTEST_PRINT_ROW_AS_ITS_NAME(NameCase)

using PartName = ::testing::TestWithParam<NameCase>;

// Every name that fits gives a part name that fits, hidden and marked as a part, and one
// made on the file system of the test.
TEST_P(PartName, FitsWhereTheOutputsNameFits)
{
    const QString output = GetParam().outputName;
    // A row whose own name is too long would fail for that reason and say nothing about the part
    // name.
    ASSERT_LE(output.toUtf8().size(), nameMax);
    // The leading dot and ".0123abcd.part" add 1 + 14 = 15 bytes, so an output name of more than
    // 240 bytes can't be carried over whole.
    const QString part = ZnOutputPartFile::partNameFor(output, QStringLiteral("0123abcd"));

    EXPECT_LE(part.toUtf8().size(), nameMax) << part.toStdString();
    EXPECT_TRUE(part.startsWith(QLatin1Char('.')));
    EXPECT_TRUE(part.endsWith(QStringLiteral(".0123abcd.part")));
    // U+FFFD is what decoding UTF-8 puts in place of a broken sequence, so it would show a cut
    // made by bytes inside a character.
    EXPECT_FALSE(part.contains(QChar(0xFFFD))) << "a character was cut in two";

    QTemporaryDir dir;
    const QString outputPath = dir.filePath(output);
    ZnOutputPartFile file(outputPath);
    ASSERT_TRUE(file.create());
    EXPECT_TRUE(QFile::exists(file.partPath()));
    EXPECT_LE(QFileInfo(file.partPath()).fileName().toUtf8().size(), nameMax);
    ASSERT_TRUE(file.write("result"));
    // 6 is the length of "result"; commit compares the size it is given with what was written.
    ASSERT_TRUE(file.commit(6));
    EXPECT_EQ(zntest::contentOf(outputPath), QByteArray("result"));
    EXPECT_EQ(partFilesIn(dir.path()), QStringList());
}

// The lengths work out in UTF-8 bytes: 255 / 3 = 85 characters of three bytes fill 255 exactly,
// 255 / 4 = 63 characters of four bytes take 252, and 245 letters fit alone but come to 260 with
// the 15 added bytes.
const NameCase nameCases[] = {
    {"Short", QStringLiteral("result.pdf")},
    {"LongestAscii", QString(nameMax, QLatin1Char('a'))},
    {"LongestOfThreeByteCharacters", QString(nameMax / 3, QChar(0x6587))},
    {"LongestOfFourByteCharacters", QString::fromUcs4(std::u32string(nameMax / 4, U'\U0001F4C4').c_str())},
    {"JustTooLongForTheAdditions", QString(nameMax - 10, QLatin1Char('b'))},
};

INSTANTIATE_TEST_SUITE_P(Engine, PartName, ::testing::ValuesIn(nameCases), zntest::RowName());

// Each name is 240 + 8 = 248 bytes, and after the 15 added bytes only 240 fit, which is just the
// shared start. A plain cut would make both part names equal, and the tag can't tell them apart
// because it is the same.
TEST(PartName, LongNamesSharingTheirStartStayApart)
{
    const QString common(240, QLatin1Char('c'));
    const QString tag = QStringLiteral("00000000");
    EXPECT_NE(ZnOutputPartFile::partNameFor(common + QStringLiteral("-one.pdf"), tag),
              ZnOutputPartFile::partNameFor(common + QStringLiteral("-two.pdf"), tag));
}

class PartFile : public ::testing::Test
{
protected:
    // Must stay declared before outputPath, whose initializer calls it.
    QTemporaryDir dir;
    const QString outputPath = dir.filePath(QStringLiteral("result.pdf"));
};

#if defined(Q_OS_UNIX)
TEST_F(PartFile, IsNewAndOwnerOnlyFromTheStart)
{
    ZnOutputPartFile file(outputPath);
    ASSERT_TRUE(file.create());

    struct stat status;
    ASSERT_EQ(::stat(QFile::encodeName(file.partPath()).constData(), &status), 0);
    // The mask drops the file type bits. The mode is read before anything is written, so no
    // content is ever in a file that others could open.
    EXPECT_EQ(status.st_mode & 0777, mode_t(0600));
    EXPECT_FALSE(QFile::exists(outputPath));
}

// A FIFO at the output path is never opened, so nothing waits for a reader.
TEST_F(PartFile, OutputThatIsAFifoIsRefusedWithoutBlocking)
{
    // The FIFO is writable for its owner, so the refusal comes from its type and not from its
    // permissions.
    ASSERT_EQ(::mkfifo(QFile::encodeName(outputPath).constData(), 0600), 0);
    ZnOutputPartFile file(outputPath);

    EXPECT_FALSE(file.create());
    EXPECT_EQ(partFilesIn(dir.path()), QStringList());
}
#endif

TEST_F(PartFile, OutputThatIsADirectoryOrInAMissingOneIsRefused)
{
    ASSERT_TRUE(QDir(dir.path()).mkdir(QStringLiteral("folder")));
    // The three paths are an existing directory, a file in a folder that was not made, and an
    // empty path.
    for (const QString& path : {dir.filePath(QStringLiteral("folder")),
                                dir.filePath(QStringLiteral("missing/result.pdf")), QString()}) {
        ZnOutputPartFile file(path);
        EXPECT_FALSE(file.create()) << path.toStdString();
    }
    EXPECT_EQ(partFilesIn(dir.path()), QStringList());
}

#if defined(Q_OS_UNIX)
// Renaming over it would succeed in a writable directory; a plain open would not.
TEST_F(PartFile, OutputTheProcessMayNotWriteIsRefused)
{
    if (::geteuid() == 0)
        GTEST_SKIP() << "every file is writable for root";
    ASSERT_TRUE(zntest::writeFile(outputPath, "old output"));
    ASSERT_EQ(::chmod(QFile::encodeName(outputPath).constData(), 0444), 0);
    ZnOutputPartFile file(outputPath);

    EXPECT_FALSE(file.create());
    EXPECT_EQ(zntest::contentOf(outputPath), QByteArray("old output"));
    EXPECT_EQ(partFilesIn(dir.path()), QStringList());
}
#endif

// A result that is not of its size never takes the output's name.
TEST_F(PartFile, ShortResultLeavesTheOutputAsItWas)
{
    ASSERT_TRUE(zntest::writeFile(outputPath, "old output"));
    ZnOutputPartFile file(outputPath);
    ASSERT_TRUE(file.create());
    ASSERT_TRUE(file.write("resul"));

    // Five bytes were written and six are announced. The object is still alive at the checks
    // below, so it is the failed commit itself that removes the part file, not the destructor.
    EXPECT_FALSE(file.commit(6));
    EXPECT_EQ(zntest::contentOf(outputPath), QByteArray("old output"));
    EXPECT_EQ(partFilesIn(dir.path()), QStringList());
}

// The inner block ends two writers in different ways: one by discard, the other by going out of
// scope with its part file still open. Both work on the same output path, one after the other.
TEST_F(PartFile, DiscardOrDestructionRemovesItAndNothingElse)
{
    ASSERT_TRUE(zntest::writeFile(outputPath, "old output"));
    {
        ZnOutputPartFile discarded(outputPath);
        ASSERT_TRUE(discarded.create());
        ASSERT_TRUE(discarded.write("new"));
        discarded.discard();
        EXPECT_FALSE(discarded.isOpen());
        ZnOutputPartFile dropped(outputPath);
        ASSERT_TRUE(dropped.create());
        ASSERT_TRUE(dropped.write("new"));
    }
    // Checked after the block, since the second part file is removed only by the destructor that
    // runs at its end.
    EXPECT_EQ(zntest::contentOf(outputPath), QByteArray("old output"));
    EXPECT_EQ(partFilesIn(dir.path()), QStringList());
}

struct ReplacedOutputRow
{
    const char* name;
    const char* before;  // null: no file at the output path
};

ZNTEST_PRINT_ROW_AS_ITS_NAME(ReplacedOutputRow)

using ReplacedOutput = zntest::TableTest<PartFile, ReplacedOutputRow>;

// Whatever was at the output path, the result takes its place whole, the file's mode stays
// and no part file is left beside it.
TEST_P(ReplacedOutput, HoldsTheResultAndNothingIsLeftBeside)
{
    if (GetParam().before) {
        ASSERT_TRUE(zntest::writeFile(outputPath, GetParam().before));
        // Mode 0640 differs from the 0600 a part file is created with, so a commit that kept the
        // part file's own mode would fail the permission check below.
        ASSERT_TRUE(QFile::setPermissions(outputPath, QFileDevice::ReadOwner | QFileDevice::WriteOwner
                                                          | QFileDevice::ReadGroup));
    }
    ZnOutputPartFile file(outputPath);
    ASSERT_TRUE(file.create());
    ASSERT_TRUE(file.write("result"));

    ASSERT_TRUE(file.commit(6));
    EXPECT_EQ(zntest::contentOf(outputPath), QByteArray("result"));
    EXPECT_EQ(partFilesIn(dir.path()), QStringList());
    // Lists the directory without a name pattern, so a leftover that isn't named like a part file
    // is found too.
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden), QStringList{QStringLiteral("result.pdf")});
    if (GetParam().before) {
        // Qt also names the owner's bits as the user's, for whoever runs the test: left out.
        const QFileDevice::Permissions ownerGroupAndOthers(0x7077);
        EXPECT_EQ(QFile::permissions(outputPath) & ownerGroupAndOthers,
                  QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadGroup);
    }
}

// An empty string is not null: that row creates a file of no bytes and has its mode checked, while
// the first row starts without a file.
const ReplacedOutputRow replacedOutputRows[] = {
    {"NoFile", nullptr},
    {"EmptyFile", ""},
    {"FileWithContent", "old output"},
};

INSTANTIATE_TEST_SUITE_P(Engine, ReplacedOutput, ::testing::ValuesIn(replacedOutputRows), zntest::RowName());

// A link at the output path stands for its file: that file gets the result, the link stays.
#if defined(Q_OS_UNIX)
TEST_F(PartFile, LinkAtTheOutputPathHasItsTargetReplaced)
{
    const QString target = dir.filePath(QStringLiteral("target.pdf"));
    ASSERT_TRUE(zntest::writeFile(target, "old output"));
    ASSERT_TRUE(QFile::link(target, outputPath));
    ZnOutputPartFile file(outputPath);
    ASSERT_TRUE(file.create());
    ASSERT_TRUE(file.write("result"));

    ASSERT_TRUE(file.commit(6));
    // A rename onto the link's own path would put a regular file in the link's place and leave the
    // target with its old bytes.
    EXPECT_TRUE(QFileInfo(outputPath).isSymLink());
    EXPECT_EQ(zntest::contentOf(target), QByteArray("result"));
}
#endif

} // namespace
