// zn-convd's own converters on documents as users write them, run as the service runs
// them: the real program in its one-document worker mode, the results read back with
// poppler's tools as a user would search, copy or look at them.

#include "support/Programs.h"
#include "support/TableRows.h"

#include "ZnFrontMatter.h"
#include "ZnToUnicodeMap.h"

#include <QDir>
#include <QFile>
#include <QBuffer>
#include <QFileInfo>
#include <QImage>
#include <QRandomGenerator>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QUrl>
#include <QtEndian>

#include <gtest/gtest.h>

namespace {

// The limit for each outside program, start-up included. A program still running after it counts
// as failed, so a hanging converter fails its test instead of holding up the whole run.
constexpr int processTimeoutMs = 60000;
// 64 MiB, handed to the converter as decimal text in its last argument. It is far above what these
// small documents need, so no row here is meant to reach it.
constexpr qint64 outputLimit = 64 * 1024 * 1024;

using zntest::programPath;

// What is left of a finished program. A false ran covers four cases alike: it never started, ran
// out of time, crashed, or returned a code other than 0. The output is filled in even then, so a
// failing check can print it.
struct ToolRun
{
    bool ran = false;
    QString output;
};

ToolRun runTool(const QString& program, const QStringList& arguments)
{
    QProcess process;
    process.start(program, arguments);
    ToolRun run;
    // The order matters: an exit status means something only once the process has finished, and an
    // exit code only once it is known not to have crashed. Each && stops before a value that would
    // tell nothing.
    run.ran = process.waitForFinished(processTimeoutMs) && process.exitStatus() == QProcess::NormalExit
              && process.exitCode() == 0;
    // Only standard output is kept; what a tool writes to standard error is dropped, so warnings
    // cannot mix with the text or tables the tests take apart.
    run.output = QString::fromUtf8(process.readAllStandardOutput());
    return run;
}

// The characters that only stand in for others: what a text layer must never hand back.
QList<uint> standInCharacters(const QString& text)
{
    QList<uint> found;
    // Going through whole code points keeps a surrogate pair as one character. The ranges are the
    // CJK and Kangxi radicals, the CJK compatibility ideographs, and the Latin ligatures from
    // U+FB00 (ff) to U+FB06 (st). A character found twice is listed twice.
    for (const uint c : text.toUcs4()) {
        if ((c >= 0x2E80 && c <= 0x2FDF) || (c >= 0xF900 && c <= 0xFAFF) || (c >= 0xFB00 && c <= 0xFB06))
            found.append(c);
    }
    return found;
}

// Takes its own copy, so the caller's text stays whole for failure messages. Line ends and the
// form feeds pdftotext puts between pages go as well, which lets a word broken over two lines
// still be found.
QString withoutSpaces(QString text)
{
    static const QRegularExpression spaces(QStringLiteral("\\s+"));
    return text.remove(spaces);
}

// Gives every test a directory of its own and the steps it builds on: convert() writes the
// document and runs the converter, then pdfText(), wordBox() and renderedPage() read the PDF
// through poppler. GoogleTest makes a new fixture per test, so neither files nor numbering carry
// over from one to the next.
class DocumentTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // One tool stands for all of them: pdfinfo, pdfimages and pdftoppm come in the same
        // package. Skipping here also keeps the test's body from running, so a machine without
        // poppler reports skipped tests and not failed ones.
        if (QStandardPaths::findExecutable(QStringLiteral("pdftotext")).isEmpty())
            GTEST_SKIP() << "poppler-utils is not installed";
        ASSERT_TRUE(m_files.isValid());
    }

    QString write(const QString& name, const QByteArray& content) const
    {
        // The file closes when this object goes out of scope at the return, which puts buffered
        // bytes on disk before the converter opens the path. A failed write marks the test as
        // failed but still returns the name.
        QFile file(m_files.filePath(name));
        EXPECT_TRUE(file.open(QIODevice::WriteOnly) && file.write(content) == content.size());
        return file.fileName();
    }

    // The result's path; empty when the converter did not say it was done.
    QString convert(const QByteArray& document, const QString& type, const QString& format)
    {
        // The counter is raised here and only read for the result's name, so the two files of one
        // conversion share a number: input1.md gives result1.pdf, and a second conversion in the
        // same test overwrites neither.
        const QString input = write(QStringLiteral("input%1.%2").arg(++m_count).arg(type), document);
        const QString output = m_files.filePath(QStringLiteral("result%1.%2").arg(m_count).arg(format));
        const ToolRun run = runTool(programPath(QStringLiteral("zn-convd")),
                                    {QStringLiteral("--convert-one"), input, type, format, output,
                                     QString::number(outputLimit)});
        // Both signs of success are wanted, exit code 0 and the outcome line on standard output.
        // The return looks at the outcome line alone, so a converter that says done but exits
        // badly fails the test while the later checks still run on its result.
        EXPECT_TRUE(run.ran && run.output.contains(QLatin1String("{\"outcome\":\"done\"}")))
            << run.output.toStdString();
        return run.output.contains(QLatin1String("{\"outcome\":\"done\"}")) ? output : QString();
    }

    static QString pdfText(const QString& pdf)
    {
        // The last "-" sends the text to standard output, where runTool() collects it, and the
        // encoding is named because runTool() decodes as UTF-8. A PDF that cannot be read shows up
        // as missing text.
        return runTool(QStringLiteral("pdftotext"), {QStringLiteral("-enc"), QStringLiteral("UTF-8"), pdf,
                                                     QStringLiteral("-")})
            .output;
    }

    QString convertedText(const QByteArray& document, const QString& type, const QString& format)
    {
        // After a failed conversion the path is empty, opening it fails, and the caller gets an
        // empty string, the same as for an empty result.
        QFile result(convert(document, type, format));
        return result.open(QIODevice::ReadOnly) ? QString::fromUtf8(result.readAll()) : QString();
    }

    // Where a word stands on the first page, in points; an empty box when it is not there.
    static QRectF wordBox(const QString& pdf, const QString& word)
    {
        // Matches the word elements of pdftotext's bounding-box page: four numbers, then the word.
        // Compiled once, since the function is static and shared by all tests.
        static const QRegularExpression box(QStringLiteral(
            "<word xMin=\"([\\d.]+)\" yMin=\"([\\d.]+)\" xMax=\"([\\d.]+)\" yMax=\"([\\d.]+)\">([^<]*)</word>"));
        const QString boxes = runTool(QStringLiteral("pdftotext"), {QStringLiteral("-bbox"), QStringLiteral("-l"),
                                                                    QStringLiteral("1"), pdf, QStringLiteral("-")})
                                  .output;
        // The first word equal to the one asked for wins. The whole element has to match, so
        // "struck" would not be found in "struck," and a test must put spaces around the words it
        // wants to locate.
        for (auto words = box.globalMatch(boxes); words.hasNext();) {
            const QRegularExpressionMatch match = words.next();
            if (match.captured(5) == word)
                return QRectF(QPointF(match.captured(1).toDouble(), match.captured(2).toDouble()),
                              QPointF(match.captured(3).toDouble(), match.captured(4).toDouble()));
        }
        return QRectF();
    }

    // The page as poppler draws it, in grey at the given resolution.
    QImage renderedPage(const QString& pdf, int dpi) const
    {
        // With -singlefile pdftoppm adds only the suffix, no page number, so the picture's name is
        // known beforehand. It is the same for each call; the returned image is already in memory
        // and does not depend on the file afterwards. An unreadable picture gives a null image.
        const QString stem = m_files.filePath(QStringLiteral("page"));
        runTool(QStringLiteral("pdftoppm"), {QStringLiteral("-gray"), QStringLiteral("-r"), QString::number(dpi),
                                             QStringLiteral("-singlefile"), QStringLiteral("-f"), QStringLiteral("1"),
                                             QStringLiteral("-l"), QStringLiteral("1"), pdf, stem});
        return QImage(stem + QStringLiteral(".pgm"));
    }

    // A line drawn through a word: one row of pixels across its box that is nearly all ink.
    // Letters alone leave gaps between them on every row.
    static bool hasLineThrough(const QImage& page, const QRectF& pointsBox, int dpi)
    {
        // PDF points are 1/72 inch and both pdftotext's boxes and the image count down from the
        // top left, so scaling is enough. At 300 dpi a point is about 4.17 pixels, and a word 72
        // points from the left starts at pixel 300. The dpi must be the one the page was rendered
        // at.
        const qreal scale = dpi / 72.0;
        const QRect box(QPoint(qRound(pointsBox.left() * scale), qRound(pointsBox.top() * scale)),
                        QPoint(qRound(pointsBox.right() * scale), qRound(pointsBox.bottom() * scale)));
        // A QRect made from two corners includes both, so this loop and the inner one run to <=
        // and look at exactly box.width() pixels per row.
        for (int y = box.top(); y <= box.bottom(); ++y) {
            int ink = 0;
            for (int x = box.left(); x <= box.right(); ++x)
                ink += qGray(page.pixel(x, y)) < 128 ? 1 : 0;
            // The missing twentieth allows for a line a little shorter than the word's box or pale
            // at its ends. In a box 120 pixels wide, 114 dark pixels on one row are enough.
            if (ink >= box.width() * 95 / 100)
                return true;
        }
        return false;
    }

    // Holds every input, result and rendered page, and deletes them together with the fixture.
    QTemporaryDir m_files;
    int m_count = 0;
};

// One document and the words to look for. The bytes are the UTF-8 of this source file, just as a
// user's file would hold them.
struct SearchRow
{
    const char* name;
    const char* type;
    QByteArray document;
    QStringList words;  // each must be found in the PDF's text as written
};
ZNTEST_PRINT_ROW_AS_ITS_NAME(SearchRow)

using SearchablePdf = zntest::TableTest<DocumentTest, SearchRow>;

TEST_P(SearchablePdf, TextReadsBackAsWritten)
{
    const QString pdf = convert(GetParam().document, QString::fromLatin1(GetParam().type), QStringLiteral("pdf"));
    ASSERT_FALSE(pdf.isEmpty());
    // Lines break and CJK text spaces differently on the page: only the characters count.
    const QString text = pdfText(pdf);
    // The words lose their spaces too, so a list such as "一 人 入" is searched as one unbroken run:
    // the characters have to follow each other in order, not merely occur somewhere.
    const QString characters = withoutSpaces(text);
    for (const QString& word : GetParam().words)
        EXPECT_TRUE(characters.contains(withoutSpaces(word))) << word.toStdString() << " not in:\n"
                                                              << text.toStdString();
    EXPECT_EQ(standInCharacters(text), QList<uint>()) << text.toStdString();
    EXPECT_TRUE(runTool(QStringLiteral("pdfinfo"), {pdf}).ran);
}

// The Latin words are full of fi, fl and ffi, which fonts like to draw as one ligature glyph. Many
// of the ideographs have a twin among the radicals, such as 一 U+4E00 and U+2F00; a font may use
// one glyph for both, and the text layer must then name the ordinary character.
INSTANTIATE_TEST_SUITE_P(
    Documents, SearchablePdf,
    ::testing::Values(
        SearchRow{"markdownLigaturesAndHan", "md",
                  "# Notes\n\nThe job finished; the flow of files went on.\n\n中文文档 and 日本の文書.\n",
                  {"finished", "flow", "files", "中文文档", "日本の文書"}},
        SearchRow{"markdownCompatibilityNeighbours", "md",
                  "Kangxi neighbours: 一 人 入 八 力 十 大 女 子 山 川 工 日 月 木 水 火 父 王 生 用 田 白 目 石 "
                  "示 立 竹 米 糸 耳 肉 自 至 舌 色 虫 血 行 衣 見 角 言 谷 豆 貝 赤 走 足 身 車 辛 里 金 長 門 雨 "
                  "青 面 革 音 頁 風 飛 食 首 香 馬 骨 高 魚 鳥 鹿 麦 麻 黄 黒 鼻 齒 龍\n",
                  {"一 人 入 八 力 十 大", "風 飛 食 首 香 馬 骨 高 魚 鳥 鹿 麦 麻 黄 黒 鼻 齒 龍"}},
        SearchRow{"htmlTable", "html",
                  "<html><body><p>Office fluff, efficient offers</p><table><tr><th>城市</th><th>Ωμέγα</th></tr>"
                  "<tr><td>東京</td><td>αβγ</td></tr></table></body></html>",
                  {"Office fluff, efficient offers", "城市", "東京", "Ωμέγα", "αβγ"}},
        SearchRow{"plainText", "txt", "difficult flights\n文字 and 日付\n", {"difficult flights", "文字", "日付"}}),
    zntest::RowName());

// An image file of the given size and format; noise makes it as large as its pixels.
QByteArray imageFile(int width, int height, const char* format, bool noise = false)
{
    QImage image(width, height, QImage::Format_RGB32);
    image.fill(QColor(200, 30, 30));
    if (noise) {
        // The fixed seed gives the same pixels, and so the same file size, on every run; the rows
        // about size bounds depend on that.
        QRandomGenerator random(7);
        for (int y = 0; y < height; ++y) {
            // Format_RGB32 keeps one 32-bit word per pixel and wants its top byte to be 0xff,
            // hence the OR on each random value.
            auto* line = reinterpret_cast<quint32*>(image.scanLine(y));
            for (int x = 0; x < width; ++x)
                line[x] = random.generate() | 0xff000000u;
        }
    }
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    // -1 leaves the format's default quality. With noise there is nothing to compress, so 1200 ×
    // 1000 pixels of three bytes stay about 3.6 MB as a PNG.
    image.save(&buffer, format, noise ? 0 : -1);
    return bytes;
}

// The media type is taken as given and not compared with the bytes, which lets rows label a PNG as
// a GIF or plain text as a PNG.
QByteArray dataUrl(const QByteArray& mediaType, const QByteArray& bytes)
{
    return "data:" + mediaType + ";base64," + bytes.toBase64();
}

// A PNG of 16 bytes of pixels whose header claims 100000 × 100000 of them.
QByteArray pngClaimingHugeSize()
{
    QByteArray png = imageFile(4, 4, "png");
    // A PNG opens with an 8-byte signature, then the header chunk's length and name at 4 bytes
    // each. Width therefore stands at offset 16 and height at 20, both big-endian.
    qToBigEndian<quint32>(100000, png.data() + 16);
    qToBigEndian<quint32>(100000, png.data() + 20);
    // The chunk's checksum covers its 4-byte name and 13 bytes of data, 17 in all, but not the
    // length before them. It has to be taken after the new sizes are in place.
    const QByteArray header = png.mid(12, 17);  // "IHDR" and its data
    quint32 crc = 0xffffffffu;
    for (const char byte : header) {
        // Through uchar, because a plain char may be signed and a byte above 0x7f would then set
        // the upper 24 bits as well.
        crc ^= static_cast<uchar>(byte);
        // CRC-32 bit by bit: the subtraction makes a mask of all ones when the lowest bit is set
        // and zero otherwise, so the polynomial is applied only when a one is shifted out.
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1u)));
    }
    // The checksum follows the data at 12 + 17 = 29. With the old one left in, a decoder could
    // turn the file down as damaged, and the claimed size would never be put to the test.
    qToBigEndian<quint32>(~crc, png.data() + 29);
    return png;
}

struct ImageRow
{
    const char* name;
    const char* type;
    QByteArray document;
    int shown;  // images in the PDF
};
ZNTEST_PRINT_ROW_AS_ITS_NAME(ImageRow)

using EmbeddedImages = zntest::TableTest<DocumentTest, ImageRow>;

// pdfimages lists two heading lines, then a line per image drawn.
TEST_P(EmbeddedImages, OnlyImagesTheDocumentCarriesAreShown)
{
    // The document may come out without some of its images, but it must come out: a picture that
    // cannot be shown is no reason for the conversion to fail.
    const QString pdf = convert(GetParam().document, QString::fromLatin1(GetParam().type), QStringLiteral("pdf"));
    ASSERT_FALSE(pdf.isEmpty());
    const ToolRun images = runTool(QStringLiteral("pdfimages"), {QStringLiteral("-list"), pdf});
    ASSERT_TRUE(images.ran);
    // Empty parts are skipped because the output ends in a line break. A PDF without images still
    // prints both heading lines, so 2 - 2 gives 0.
    EXPECT_EQ(images.output.split(QLatin1Char('\n'), Qt::SkipEmptyParts).size() - 2, GetParam().shown)
        << images.output.toStdString();
    EXPECT_TRUE(pdfText(pdf).contains(QLatin1String("after"))) << "the text around the images is kept";
}

// Shared by the rows that need an ordinary image and do not care what it shows.
const QByteArray smallPng = imageFile(30, 20, "png");
// Qt writes no GIF: one white pixel, as GIF87a.
const QByteArray onePixelGif = QByteArray::fromBase64("R0lGODdhAQABAIAAAP///////ywAAAAAAQABAAACAkQBADs=");

// The count follows the bytes and not the label: a PNG called image/gif is shown, text called
// image/png is not. The image over its bound is a readable PNG with 8 MiB of filler behind it, so
// only its size speaks against it. The HTML row mixes IMG in capitals and single quotes with a
// local path, and shows 2 of its 3 images.
INSTANTIATE_TEST_SUITE_P(
    Documents, EmbeddedImages,
    ::testing::Values(
        ImageRow{"markdownPng", "md", "before ![a](" + dataUrl("image/png", smallPng) + ") after\n", 1},
        ImageRow{"markdownJpegAndGif", "md",
                 "![j](" + dataUrl("image/jpeg", imageFile(30, 20, "jpeg")) + ") ![g]("
                     + dataUrl("image/gif", onePixelGif) + ") after\n",
                 2},
        ImageRow{"markdownTypeKnownByTheBytes", "md", "![a](" + dataUrl("image/gif", smallPng) + ") after\n", 1},
        ImageRow{"markdownNotAnImage", "md", "![a](" + dataUrl("image/png", "just some text") + ") after\n", 0},
        ImageRow{"markdownBrokenBase64", "md", "![a](data:image/png;base64,iVBORw0K*****) after\n", 0},
        ImageRow{"markdownHugeClaimedSize", "md", "![a](" + dataUrl("image/png", pngClaimingHugeSize()) + ") after\n",
                 0},
        ImageRow{"markdownImageOverItsBound", "md",
                 "![a](" + dataUrl("image/png", smallPng + QByteArray(8 * 1024 * 1024, 'x')) + ") after\n", 0},
        ImageRow{"markdownDocumentOverItsBound", "md",
                 [] {
                     // The same noisy image three times. The first two are shown, so no single one
                     // is too large by itself; the third is left out because of what the document
                     // already carries.
                     const QByteArray big = dataUrl("image/png", imageFile(1200, 1000, "png", true));
                     return "![1](" + big + ")\n\n![2](" + big + ")\n\n![3](" + big + ")\n\nafter\n";
                 }(),
                 2},
        ImageRow{"markdownPathsStayOut", "md", "![a](local.png) ![b](/etc/hosts) ![c](file:///etc/hosts) after\n", 0},
        ImageRow{"htmlTableWithImages", "html",
                 "<html><body><table><tr><th>Bild</th><td><img src=\"" + dataUrl("image/png", smallPng)
                     + "\"></td></tr><tr><th>Foto</th><td><IMG SRC='" + dataUrl("image/jpeg", imageFile(20, 20, "jpeg"))
                     + "' width=\"50\"></td></tr></table><p><img src=\"local.png\"> after</p></body></html>",
                 2}),
    zntest::RowName());

TEST_F(DocumentTest, WideImageIsScaledToThePage)
{
    const QString pdf = convert("![wide](" + dataUrl("image/png", imageFile(4000, 100, "png")) + ")\n",
                                QStringLiteral("md"), QStringLiteral("pdf"));
    ASSERT_FALSE(pdf.isEmpty());
    // "page num type width height color comp bpc enc interp object ID x-ppi y-ppi size ratio"
    const QStringList rows = runTool(QStringLiteral("pdfimages"), {QStringLiteral("-list"), pdf})
                                 .output.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    // Two heading lines and exactly one image.
    ASSERT_EQ(rows.size(), 3);
    const QStringList columns = rows.at(2).split(QLatin1Char(' '), Qt::SkipEmptyParts);
    // Counted from 0, x-ppi is column 12, because "object ID" prints two numbers. An image that
    // was not scaled down would show a low value here: at 96 pixels per inch, 4000 pixels would be
    // over a metre wide.
    ASSERT_GE(columns.size(), 14);
    // 4000 pixels on the 17 cm between the margins: at least 598 per inch.
    EXPECT_GE(columns.at(12).toInt(), 590) << rows.at(2).toStdString();
}

// Each in-page link of an HTML page that names no element of the page.
QStringList deadInPageLinks(const QString& html)
{
    static const QRegularExpression link(QStringLiteral("href=\"#([^\"]*)\""));
    QStringList dead;
    for (auto links = link.globalMatch(html); links.hasNext();) {
        // A link may carry its target percent-encoded while the id is written plainly: %CF%89 in
        // the href has to match ω in the id. Undoing the encoding first keeps such links from
        // being taken for dead.
        const QString target = QUrl::fromPercentEncoding(links.next().captured(1).toUtf8());
        if (!html.contains(QStringLiteral("id=\"%1\"").arg(target)))
            dead.append(target);
    }
    return dead;
}

struct MarkdownRow
{
    const char* name;
    QByteArray document;
    QStringList present;  // in the HTML page made of the document
    QStringList absent;   // nowhere in it
};
ZNTEST_PRINT_ROW_AS_ITS_NAME(MarkdownRow)

using MarkdownHtml = zntest::TableTest<DocumentTest, MarkdownRow>;

TEST_P(MarkdownHtml, PageHasWhatTheDocumentAsksFor)
{
    const QString html = convertedText(GetParam().document, QStringLiteral("md"), QStringLiteral("html"));
    // A failed conversion gives an empty page, and the absent strings would all pass on that.
    // Stopping here prevents it.
    ASSERT_TRUE(html.startsWith(QLatin1String("<!DOCTYPE html>"))) << html.toStdString();
    for (const QString& expected : GetParam().present)
        EXPECT_TRUE(html.contains(expected)) << expected.toStdString() << " not in:\n" << html.toStdString();
    for (const QString& unexpected : GetParam().absent)
        EXPECT_FALSE(html.contains(unexpected)) << unexpected.toStdString() << " in:\n" << html.toStdString();
    // Checked for every row, though only the footnote and heading rows write links of their own.
    EXPECT_EQ(deadInPageLinks(html), QStringList()) << html.toStdString();
}

// Heading ids are lower case with spaces as hyphens and punctuation dropped, so "What's new in
// 2.0?" becomes whats-new-in-20, and a repeated heading gets -1. An unclosed front matter block
// stays visible as a rule and text, and with no heading either the title falls back to "Document".
// Raw tags vanish but keep the words between them, while a script goes with its contents.
INSTANTIATE_TEST_SUITE_P(
    Features, MarkdownHtml,
    ::testing::Values(
        MarkdownRow{"footnoteLinksBothWays", "Said once.[^source]\n\n[^source]: Where it was said.\n",
                    {"<a href=\"#fn-source\" id=\"fnref-source\"", "<li id=\"fn-source\">",
                     "href=\"#fnref-source\"", "Where it was said."},
                    {"[^source]"}},
        MarkdownRow{"headingIdsByGitHubsRule",
                    "# Getting Started\n\n## What's new in 2.0?\n\n# Getting Started\n\n### Ωμέγα 中文 _x_\n\n"
                    "See [start](#getting-started), [again](#getting-started-1), [new](#whats-new-in-20) and "
                    "[greek](#ωμέγα-中文-x).\n",
                    {"<h1 id=\"getting-started\">", "<h2 id=\"whats-new-in-20\">", "<h1 id=\"getting-started-1\">",
                     "<h3 id=\"ωμέγα-中文-x\">"},
                    {}},
        MarkdownRow{"frontMatterIsTheTitle",
                    "---\ntitle: \"Field notes: 中文\"\nauthors: [a, b]\n---\n# First heading\n\nBody text.\n",
                    {"<title>Field notes: 中文</title>", "<h1 id=\"first-heading\">First heading</h1>", "Body text."},
                    {"authors", "<hr", "title:"}},
        MarkdownRow{"frontMatterWithoutTitleKeepsTheHeading", "---\nlayout: post\n...\n# Only heading\n",
                    {"<title>Only heading</title>"}, {"layout", "<hr"}},
        MarkdownRow{"unclosedFrontMatterIsARule", "---\ntitle: not front matter\n\ntext\n",
                    {"<hr />", "title: not front matter", "<title>Document</title>"}, {}},
        MarkdownRow{"rawHtmlLeftOutWithItsSpaces",
                    "raw <b>bold</b> and <span onclick=\"x()\">more</span> text\n\n<script>alert(1)</script>\n\nafter\n",
                    {"<p>raw bold and more text</p>", "<p>after</p>"},
                    {"<b>", "<span", "<script", "alert", "omitted"}},
        MarkdownRow{"strikethrough", "keep ~~drop~~ keep\n", {"keep <del>drop</del> keep"}, {"~~"}}),
    zntest::RowName());

TEST_F(DocumentTest, MarkdownPdfShowsStrikethroughFootnotesAndTitle)
{
    const QString pdf = convert("---\ntitle: Field notes\n---\n# Heading\n\nsome ~~struck~~ and plain text, "
                                "raw <b>bold</b> and more.[^1]\n\n[^1]: The footnote, finished.\n",
                                QStringLiteral("md"), QStringLiteral("pdf"));
    ASSERT_FALSE(pdf.isEmpty());
    const QString text = pdfText(pdf);
    EXPECT_TRUE(text.contains(QLatin1String("raw bold and more."))) << text.toStdString();
    EXPECT_TRUE(text.contains(QLatin1String("The footnote, finished."))) << text.toStdString();
    EXPECT_FALSE(text.contains(QLatin1String("title:"))) << text.toStdString();
    // The title leaves the page but not the file: pdfinfo reads it from the document's properties.
    EXPECT_TRUE(runTool(QStringLiteral("pdfinfo"), {pdf}).output.contains(QLatin1String("Field notes")));

    // A pixel is 0.24 points at this resolution, fine enough for a thin line to darken a full row
    // of them.
    constexpr int dpi = 300;
    const QImage page = renderedPage(pdf, dpi);
    ASSERT_FALSE(page.isNull());
    const QRectF struck = wordBox(pdf, QStringLiteral("struck"));
    const QRectF plain = wordBox(pdf, QStringLiteral("plain"));
    // An empty box would make the line check meaningless, so a word that was not found ends the
    // test here.
    ASSERT_FALSE(struck.isEmpty());
    ASSERT_FALSE(plain.isEmpty());
    EXPECT_TRUE(hasLineThrough(page, struck, dpi));
    // The counterpart to the check above: a word on the same page without a line shows that
    // letters alone do not pass for one.
    EXPECT_FALSE(hasLineThrough(page, plain, dpi));
}

struct FrontMatterRow
{
    const char* name;
    QString document;
    QString text;   // what the Markdown reader gets
    QString title;
};
ZNTEST_PRINT_ROW_AS_ITS_NAME(FrontMatterRow)

class FrontMatterSplit : public ::testing::TestWithParam<FrontMatterRow>
{
protected:
    // Collects what feed() lets through and then what finish() still held back; text waiting for a
    // closing line that never comes would be lost without that last call. mid() shortens the final
    // piece by itself. The piece size must be above 0 or the loop would not advance.
    static QString passThrough(ZnFrontMatter& frontMatter, const QString& document, int pieceSize)
    {
        QString text;
        for (int at = 0; at < document.size(); at += pieceSize)
            text += frontMatter.feed(document.mid(at, pieceSize));
        return text + frontMatter.finish();
    }
};

// The document arrives in pieces of any size; the split never depends on where they end.
TEST_P(FrontMatterSplit, SameInAnyPieces)
{
    // Size 1 cuts through every marker and between \r and \n, the odd sizes shift the cuts, and
    // 4096 passes each of these documents in one piece. The splitter keeps state between calls, so
    // each size starts with a new one.
    for (const int pieceSize : {1, 2, 3, 7, 4096}) {
        ZnFrontMatter frontMatter;
        EXPECT_EQ(passThrough(frontMatter, GetParam().document, pieceSize), GetParam().text) << "pieces of " << pieceSize;
        EXPECT_EQ(frontMatter.title(), GetParam().title) << "pieces of " << pieceSize;
    }
}

// A title loses its quotes and a trailing " # draft" comment, '' becomes ' and \" becomes ". A
// folded or indented title gives none, yet its block is still taken out. When the closing line is
// missing, the whole text comes back and the title seen on the way is dropped. A block counts only
// at the very start of the document.
INSTANTIATE_TEST_SUITE_P(
    Documents, FrontMatterSplit,
    ::testing::Values(
        FrontMatterRow{"none", QStringLiteral("# Heading\ntext\n"), QStringLiteral("# Heading\ntext\n"), QString()},
        FrontMatterRow{"plainTitle", QStringLiteral("---\ntitle: Notes # draft\n---\nbody\n"), QStringLiteral("body\n"),
                       QStringLiteral("Notes")},
        FrontMatterRow{"quotedTitles", QStringLiteral("---\r\ntitle: 'It''s \"here\"'\r\n...\r\nbody"),
                       QStringLiteral("body"), QStringLiteral("It's \"here\"")},
        FrontMatterRow{"closedAtTheVeryEnd", QStringLiteral("---\ntitle: \"A \\\"b\\\"\"\n---"), QString(),
                       QStringLiteral("A \"b\"")},
        FrontMatterRow{"blockScalarGivesNoTitle", QStringLiteral("---\ntitle: >\n  folded\n---\nbody\n"),
                       QStringLiteral("body\n"), QString()},
        FrontMatterRow{"indentedTitleIsNotTheDocuments", QStringLiteral("---\nmeta:\n  title: inner\n---\nx\n"),
                       QStringLiteral("x\n"), QString()},
        FrontMatterRow{"neverClosed", QStringLiteral("---\ntitle: x\ntext\n"), QStringLiteral("---\ntitle: x\ntext\n"),
                       QString()},
        FrontMatterRow{"ruleLaterInTheDocument", QStringLiteral("text\n---\ntitle: x\n---\n"),
                       QStringLiteral("text\n---\ntitle: x\n---\n"), QString()}),
    zntest::RowName());

TEST(FrontMatterBound, ALongOpeningRuleIsTextNotABlock)
{
    // The filler alone is as long as a block may be, so with the opening line the bound is passed
    // before the closing rule arrives. The title sits behind it, to show that neither the first
    // rule nor the later one starts a block.
    const QString document = QStringLiteral("---\n") + QString(ZnFrontMatter::maxBlockCharacters, QLatin1Char('x'))
                             + QStringLiteral("\n---\ntitle: y\n---\n");
    ZnFrontMatter frontMatter;
    QString text;
    for (int at = 0; at < document.size(); at += 1000)
        text += frontMatter.feed(document.mid(at, 1000));
    // Needed for the comparison below: whatever is still held must come out for the text to equal
    // the document.
    text += frontMatter.finish();
    EXPECT_EQ(text, document);
    EXPECT_EQ(frontMatter.title(), QString());
}

// Qt's writer uses single entries and ranges; whichever it writes, each code keeps its
// place and only stand-in targets change.
struct CMapRow
{
    const char* name;
    QByteArray mappings;  // the blocks between the CMap's header and its end
    QByteArray folded;    // the blocks after folding; empty when the map must stay as it was
};
ZNTEST_PRINT_ROW_AS_ITS_NAME(CMapRow)

class CMapFolding : public ::testing::TestWithParam<CMapRow>
{
};

// Valid surroundings for the blocks under test, with two-byte codes from 0000 to FFFF. The trailer
// below closes what is opened here.
const QByteArray cmapHeader = "/CIDInit /ProcSet findresource begin\n12 dict begin\nbegincmap\n"
                              "1 begincodespacerange\n<0000> <FFFF>\nendcodespacerange\n";
const QByteArray cmapTrailer = "endcmap\nCMapName currentdict /CMap defineresource pop\nend\nend\n";

TEST_P(CMapFolding, FoldsStandInTargetsOnly)
{
    const QByteArray cmap = cmapHeader + GetParam().mappings + cmapTrailer;
    // Header and trailer are in the expected map too, so the comparison also proves that folding
    // leaves everything outside the blocks byte for byte as it was.
    const QByteArray expected = GetParam().folded.isEmpty() ? cmap : cmapHeader + GetParam().folded + cmapTrailer;
    EXPECT_EQ(ZnToUnicodeMap::folded(cmap).toStdString(), expected.toStdString());
}

// A range from FB00 over three codes counts up to FB00, FB01, FB02, that is ff, fi and fl;
// two-letter targets cannot be counted, so it becomes three single entries. The pair D87E DC00 is
// U+2F800, which folds to 4E3D. 00B2 is a superscript two with a meaning of its own and stays. A
// block with junk in it or a range ending before it starts is kept whole, even where a target
// could be folded.
INSTANTIATE_TEST_SUITE_P(
    Maps, CMapFolding,
    ::testing::Values(
        CMapRow{"singleEntries", "3 beginbfchar\n<0003> <2F42>\n<0004> <0041>\n<0008> <2ED1>\nendbfchar\n",
                "3 beginbfchar\n<0003> <6587>\n<0004> <0041>\n<0008> <9577>\nendbfchar\n"},
        CMapRow{"ligatureBecomesTwoLetters", "1 beginbfchar\n<0010> <FB01>\nendbfchar\n",
                "1 beginbfchar\n<0010> <00660069>\nendbfchar\n"},
        CMapRow{"countingRange", "1 beginbfrange\n<0020> <0022> <FB00>\nendbfrange\n",
                "3 beginbfchar\n<0020> <00660066>\n<0021> <00660069>\n<0022> <0066006C>\nendbfchar\n"},
        CMapRow{"rangeOfTargets", "1 beginbfrange\n<0005> <0006> [<F900> <0042>]\nendbfrange\n",
                "2 beginbfchar\n<0005> <8C48>\n<0006> <0042>\nendbfchar\n"},
        CMapRow{"supplementIdeographInSurrogates", "1 beginbfchar\n<0007> <D87EDC00>\nendbfchar\n",
                "1 beginbfchar\n<0007> <4E3D>\nendbfchar\n"},
        CMapRow{"nothingToFold", "1 beginbfchar\n<0003> <6587>\nendbfchar\n1 beginbfrange\n<0004> <0005> <00B2>\nendbfrange\n",
                ""},
        CMapRow{"unreadableBlockLeftAlone", "1 beginbfchar\n<0003> <2F42> junk\nendbfchar\n", ""},
        CMapRow{"rangeRunningBackwards", "1 beginbfrange\n<0009> <0001> <2F42>\nendbfrange\n", ""}),
    zntest::RowName());

} // namespace
