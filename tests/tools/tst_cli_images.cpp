// zntransfer sends Markdown and HTML with the images they show from their own folder: the
// built program, the real module and its local zn-convd, a document tree made for each
// test, and the result looked at with poppler's tools as a user would.

#include "support/CliRun.h"
#include "support/Programs.h"

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

// Bounds each child process on its own, zntransfer and the poppler tools alike. When two minutes
// pass, waitForFinished() returns false and the test goes on to fail instead of hanging.
constexpr int runTimeoutMs = 120000;

using zntest::programPath;

// Encodes a one-coloured image in memory, so the tests need no image files beside them. The sizes
// passed in keep the pictures of the tree apart.
QByteArray pngFile(int width, int height)
{
    QImage image(width, height, QImage::Format_RGB32);
    // A new QImage holds uninitialised pixels, so without the fill the picture would differ from
    // run to run.
    image.fill(QColor(20, 90, 200));
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    // The format has to be given: a QBuffer has no file name from which save() could take it.
    image.save(&buffer, "png");
    return bytes;
}

// What a test looks at after a run. Check finished before exitCode, because the exit code means
// nothing for a program that did not start or was still running at the timeout.
struct CliRun
{
    bool finished = false;
    int exitCode = -1;
    QString err;
};

// SetUp() lays out a folder of pictures, a test adds its document with write() and converts it
// with runCli(), then imagesIn(), textOf() and read() look at the result while warningLines()
// picks out what the program said about images it left alone.
class CliImages : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // pdftotext comes in the same package, so one look is enough. A skip here keeps the test
        // body from running, also for the test that only reads HTML.
        if (QStandardPaths::findExecutable(QStringLiteral("pdfimages")).isEmpty())
            GTEST_SKIP() << "poppler-utils is not installed";
        ASSERT_TRUE(m_tree.isValid() && m_outside.isValid() && m_cliTemporary.isValid());
        write(QStringLiteral("pictures/blue.png"), pngFile(40, 30));
        // The space in the name is the point: the documents reach this file once through angle
        // brackets and twice through %20.
        write(QStringLiteral("pictures/deeper/wide name.png"), pngFile(300, 40));
        write(QStringLiteral("beside.png"), pngFile(20, 20));
        // The ending says PNG and the content does not, so a run that goes by names alone would
        // embed it.
        write(QStringLiteral("fake.png"), "a text file named like an image\n");
        // A proper image, so that only its place outside the tree can be the reason for leaving it
        // out.
        QFile outside(QDir(m_outside.path()).filePath(QStringLiteral("secret.png")));
        ASSERT_TRUE(outside.open(QIODevice::WriteOnly) && outside.write(pngFile(10, 10)) > 0);
        outside.close();
#if !defined(Q_OS_WIN)
        // QFile::link() takes the target first and the link's name second. The pictures folder
        // must exist by now, which the writes above see to. On Windows the call would make
        // shortcut files, not symbolic links.
        ASSERT_TRUE(QFile::link(outside.fileName(), path(QStringLiteral("pictures/link-out.png"))));
        ASSERT_TRUE(QFile::link(path(QStringLiteral("beside.png")), path(QStringLiteral("pictures/link-in.png"))));
#endif
    }

    // Staged copies are temporary files of the run: none is left behind.
    void TearDown() override
    {
        // gtest calls TearDown() after a skipped SetUp() too; the directory is still empty then
        // and the check holds.
        EXPECT_EQ(zntest::entriesIn(m_cliTemporary.path()), QStringList());
    }

    QString path(const QString& name) const { return QDir(m_tree.path()).filePath(name); }

    // ASSERT_TRUE leaves only this helper, not the test that called it: after a failed write the
    // test is marked as failed but its next lines still run.
    void write(const QString& name, const QByteArray& content) const
    {
        QDir().mkpath(QFileInfo(path(name)).absolutePath());
        QFile file(path(name));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly) && file.write(content) == content.size());
    }

    // A file that cannot be opened reads as empty, so a missing result shows up as a failed
    // comparison in the caller.
    QByteArray read(const QString& name) const
    {
        QFile file(path(name));
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }

    // Runs the program to its end in an environment cut off from the tester's own settings. If the
    // timeout passes, the QProcess is destroyed on return, which kills the child.
    CliRun runCli(const QStringList& arguments) const
    {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.remove(QStringLiteral("ZNTRANSFER_MODULE"));
        // Sends the program's temporary files to a directory of their own; TearDown() can only
        // notice leftovers because of this.
        environment.insert(QStringLiteral("TMPDIR"), m_cliTemporary.path());
        // Kept apart from TMPDIR, so that what the program puts here does not count as a leftover
        // in TearDown().
        environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), m_runtimeDirectory.path());
        // The user's config file is not this run's.
        environment.insert(QStringLiteral("XDG_CONFIG_HOME"), m_runtimeDirectory.path());
        QProcess process;
        process.setProcessEnvironment(environment);
        process.setWorkingDirectory(m_tree.path());
        process.start(programPath(QStringLiteral("zntransfer")), arguments);
        CliRun run;
        run.finished = process.waitForFinished(runTimeoutMs);
        run.exitCode = process.exitCode();
        run.err = QString::fromUtf8(process.readAllStandardError());
        return run;
    }

    // Neither a failed start nor an error exit is reported; both tend to end as output that is
    // empty or too short, which the callers' checks then reject.
    static QString tool(const QString& program, const QStringList& arguments)
    {
        QProcess process;
        process.start(program, arguments);
        process.waitForFinished(runTimeoutMs);
        return QString::fromUtf8(process.readAllStandardOutput());
    }

    // pdfimages lists two heading lines, then a line per image drawn.
    int imagesIn(const QString& pdf) const
    {
        // SkipEmptyParts drops the piece after the last newline. One image gives 3 lines and 3 - 2
        // = 1; no output at all gives 0 - 2 = -2, which matches no expected count.
        return tool(QStringLiteral("pdfimages"), {QStringLiteral("-list"), path(pdf)})
                   .split(QLatin1Char('\n'), Qt::SkipEmptyParts)
                   .size()
               - 2;
    }

    // The final dash makes pdftotext write to standard output, where tool() reads it, and the
    // encoding is fixed because tool() decodes UTF-8.
    QString textOf(const QString& pdf) const
    {
        return tool(QStringLiteral("pdftotext"), {QStringLiteral("-enc"), QStringLiteral("UTF-8"), path(pdf),
                                                  QStringLiteral("-")});
    }

    // Keeps whole lines, so the size of the list tells how many warnings were given and the text
    // of each still names its images.
    static QStringList warningLines(const QString& err)
    {
        QStringList warnings;
        for (const QString& line : err.split(QLatin1Char('\n'))) {
            if (line.startsWith(QLatin1String("zntransfer: warning: images not embedded")))
                warnings.append(line);
        }
        return warnings;
    }

    // gtest builds a new fixture for each test, so no test sees another's files; the directories
    // are removed with it.
    QTemporaryDir m_tree;
    QTemporaryDir m_outside;
    QTemporaryDir m_cliTemporary;
    QTemporaryDir m_runtimeDirectory;
};

// Carries its image in the URL and needs no file, so it is drawn even when embedding is switched
// off. It must stay above markdownNotes, which is put together from it when the program starts.
const QByteArray inlinePng =
    "data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8DwHwAFBQIAX8jx0gAAAABJRU5ErkJggg==";

// Every way a Markdown document names an image, each one the run takes and each it must not.
const QByteArray markdownNotes =
    "---\ntitle: Field notes\n---\n# Notes 中文\n\n"
    "The job finished; the flow went on. Ελληνικά.[^1]\n\n"
    "![relative](pictures/blue.png) ![spaced](<pictures/deeper/wide name.png> \"title\") "
    "![encoded](pictures/deeper/wide%20name.png) ![by label][beside] ![inline](" + inlinePng + ")\n\n"
    "![climbs](../secret.png) ![gone](pictures/missing.png) ![fake](fake.png) ![web](https://example.com/a.png) "
    "![absolute](/etc/hosts)"
#if !defined(Q_OS_WIN)
    " ![link out](pictures/link-out.png) ![link in](pictures/link-in.png)"
#endif
    "\n\nShown as code: `![span](beside.png)`\n\n```markdown\n![code](pictures/blue.png)\n```\n"
    "\n\n[beside]: beside.png\n\n[^1]: A note.\n";

#if defined(Q_OS_WIN)
// Counts the images drawn, not the files: relative, spaced, encoded, by label and inline make 5,
// though spaced and encoded show the same file. The two written as code add nothing.
constexpr int takenImages = 5;
#else
constexpr int takenImages = 6;  // with the link that stays inside the folder
#endif

TEST_F(CliImages, MarkdownGoesWithTheImagesOfItsFolder)
{
    write(QStringLiteral("notes.md"), markdownNotes);
    const CliRun run = runCli({path(QStringLiteral("notes.md")), QStringLiteral("-o"), path(QStringLiteral("notes.pdf"))});
    ASSERT_TRUE(run.finished);
    ASSERT_EQ(run.exitCode, 0) << run.err.toStdString();

    EXPECT_EQ(imagesIn(QStringLiteral("notes.pdf")), takenImages);
    const QString text = textOf(QStringLiteral("notes.pdf"));
    // "finished" and "flow" contain fi and fl, which fonts may draw as a single joined glyph; the
    // extracted text must still have the separate letters.
    for (const char* word : {"Notes 中文", "finished", "flow", "Ελληνικά", "A note."})
        EXPECT_TRUE(text.contains(QString::fromUtf8(word))) << word << " not in:\n" << text.toStdString();

    const QStringList warnings = warningLines(run.err);
    // Stops the test unless there is exactly one line, since first() may not be called on an empty
    // list. One warning has to name every image left out.
    ASSERT_EQ(warnings.size(), 1) << run.err.toStdString();
    const QString warning = warnings.first();
    QStringList named{QStringLiteral("../secret.png"), QStringLiteral("pictures/missing.png"),
                      QStringLiteral("fake.png"), QStringLiteral("https://example.com/a.png"),
                      QStringLiteral("/etc/hosts")};
#if !defined(Q_OS_WIN)
    named.append(QStringLiteral("pictures/link-out.png"));
#endif
    for (const QString& image : named)
        EXPECT_TRUE(warning.contains(image)) << image.toStdString() << " not in: " << warning.toStdString();
    // The images that were taken must not be listed as well. beside.png also stands in a code
    // span, so this covers text that only looks like an image.
    for (const char* image : {"blue.png", "wide name.png", "beside.png", "link-in.png", "data:"})
        EXPECT_FALSE(warning.contains(QLatin1String(image))) << image << " in: " << warning.toStdString();

    EXPECT_EQ(read(QStringLiteral("notes.md")), markdownNotes) << "the user's document is left as it was";
}

TEST_F(CliImages, HtmlWithATableGoesWithItsImages)
{
    // The table cells write the attribute in three ways: in double quotes, in capitals without
    // quotes and with %20, and in single quotes with a query after the file name.
    const QByteArray page = "<html><head><title>Städte</title></head><body><h1>Cities 中文</h1>"
                            "<table><tr><th>City</th><th>Picture</th></tr>"
                            "<tr><td>東京</td><td><img src=\"pictures/blue.png\" alt=\"blue\"></td></tr>"
                            "<tr><td>Αθήνα</td><td><IMG SRC=pictures/deeper/wide%20name.png width=200></td></tr>"
                            "<tr><td>Bern</td><td><img alt='x' src='beside.png?v=2'></td></tr></table>"
                            "<p>Efficient flow, finished. <img src=\"../secret.png\"><img src=\"nowhere.gif\"></p>"
                            "</body></html>";
    write(QStringLiteral("cities.html"), page);
    const CliRun run = runCli({path(QStringLiteral("cities.html")), QStringLiteral("-o"), path(QStringLiteral("cities.pdf"))});
    ASSERT_TRUE(run.finished);
    ASSERT_EQ(run.exitCode, 0) << run.err.toStdString();
    // One for each table row; the two images in the last paragraph are the ones the warning names.
    EXPECT_EQ(imagesIn(QStringLiteral("cities.pdf")), 3);
    const QString text = textOf(QStringLiteral("cities.pdf"));
    for (const char* word : {"Cities 中文", "東京", "Αθήνα", "Efficient flow, finished."})
        EXPECT_TRUE(text.contains(QString::fromUtf8(word))) << word << " not in:\n" << text.toStdString();
    const QStringList warnings = warningLines(run.err);
    ASSERT_EQ(warnings.size(), 1) << run.err.toStdString();
    // The document's name comes once before the list, and each image is followed by its own reason
    // in parentheses.
    EXPECT_TRUE(warnings.first().contains(QLatin1String("cities.html: ../secret.png (outside the document's folder)")))
        << warnings.first().toStdString();
    EXPECT_TRUE(warnings.first().contains(QLatin1String("nowhere.gif (no such file)"))) << warnings.first().toStdString();
}

// Uses the same document as the first Markdown test, so the option is the only difference: the
// count drops from takenImages to 1 and the warning disappears.
TEST_F(CliImages, NoEmbedImagesSendsTheDocumentAsItIs)
{
    write(QStringLiteral("notes.md"), markdownNotes);
    const CliRun run = runCli({QStringLiteral("--no-embed-images"), path(QStringLiteral("notes.md")), QStringLiteral("-o"),
                            path(QStringLiteral("notes.pdf"))});
    ASSERT_TRUE(run.finished);
    ASSERT_EQ(run.exitCode, 0) << run.err.toStdString();
    EXPECT_EQ(imagesIn(QStringLiteral("notes.pdf")), 1) << "only the image the document carries itself";
    EXPECT_EQ(warningLines(run.err), QStringList());
}

TEST_F(CliImages, HtmlResultCarriesTheImagesAndWorkingLinks)
{
    write(QStringLiteral("notes.md"), markdownNotes);
    const CliRun run = runCli({path(QStringLiteral("notes.md")), QStringLiteral("-o"), path(QStringLiteral("notes.html"))});
    ASSERT_TRUE(run.finished);
    ASSERT_EQ(run.exitCode, 0) << run.err.toStdString();
    const QString html = QString::fromUtf8(read(QStringLiteral("notes.html")));
    // The inline image was a data URL from the start and is counted too, which is why the figure
    // is the same as for the PDF.
    EXPECT_EQ(html.count(QLatin1String("<img src=\"data:image/png;base64,")), takenImages) << html.toStdString();
    // The code block still contains this path, but not behind src=, so only an image left
    // unembedded would match.
    EXPECT_FALSE(html.contains(QLatin1String("src=\"pictures/blue.png\"")));
    EXPECT_TRUE(html.contains(QLatin1String("<code>![span](beside.png)</code>"))) << "code is shown as written";
    EXPECT_TRUE(html.contains(QLatin1String("![code](pictures/blue.png)\n</code></pre>"))) << html.toStdString();
    EXPECT_TRUE(html.contains(QLatin1String("src=\"pictures/missing.png\""))) << "what was not taken stays as written";
    // The id is the heading in lower case with a hyphen for the space, and the Chinese characters
    // are kept.
    EXPECT_TRUE(html.contains(QString::fromUtf8("<h1 id=\"notes-中文\">"))) << html.toStdString();
    EXPECT_TRUE(html.contains(QLatin1String("href=\"#fn-1\""))) << html.toStdString();
    // The title comes from the front matter, not from the first heading, which reads differently.
    EXPECT_TRUE(html.contains(QLatin1String("<title>Field notes</title>"))) << html.toStdString();
}

// The filler alone is 8388608 + 524288 = 8912896 bytes, past the limit of 8388608, although the
// file begins as a proper PNG.
TEST_F(CliImages, ImagesPastTheBoundsAreNamed)
{
    // Eight and a half MiB of a PNG's signature and filler: too large before its type matters.
    write(QStringLiteral("huge.png"), pngFile(2, 2) + QByteArray(8 * 1024 * 1024 + 512 * 1024, '\0'));
    // The image that is too large comes first, so the test also shows that leaving it out does not
    // stop the one after it.
    write(QStringLiteral("big.md"), "![huge](huge.png) ![small](beside.png)\n");
    const CliRun run = runCli({path(QStringLiteral("big.md")), QStringLiteral("-o"), path(QStringLiteral("big.pdf"))});
    ASSERT_TRUE(run.finished);
    ASSERT_EQ(run.exitCode, 0) << run.err.toStdString();
    EXPECT_EQ(imagesIn(QStringLiteral("big.pdf")), 1);
    const QStringList warnings = warningLines(run.err);
    ASSERT_EQ(warnings.size(), 1) << run.err.toStdString();
    EXPECT_TRUE(warnings.first().contains(QLatin1String("huge.png (larger than 8 MiB)"))) << warnings.first().toStdString();
}

} // namespace
