// Office conversions as a user meets them: the real zntransfer against a real zn-convd and
// the office suite it runs, on documents the suite itself makes from the test's own words.
// The results are looked at as a user would: their type by their first bytes, their words
// by reading them back.

#include "ZnConverter.h"
#include "ZnOfficeFormats.h"
#include "ZnOfficeMessage.h"
#include "ZnServiceSettings.h"

#include "support/Programs.h"
#include "support/QtPrinters.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QSet>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTextCodec>
#include <QUrl>

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <vector>

namespace {

// Bounds the waits for the small helper programs, for the service to start and stop, and for a
// line to reach its log. Runs that go through the office suite have the longer limit below.
constexpr int processTimeoutMs = 20000;
// The first start of an office profile takes a while, more so on a loaded machine.
constexpr int officeRunTimeoutMs = 100000;
// Serves both sides: the service gets it as its number of conversion threads, and convertAll()
// keeps at most this many clients running. Tied to one constant, neither side is set up for more
// than the other.
constexpr int runsAtOnce = 8;
// Goes to the service and to zntransfer as --access-key, so both must read the same constant.
const QString accessKey = QStringLiteral("office-key");
const QString secretKey = QStringLiteral("office-secret-0123456789");
// zntransfer is given only the name of this variable, by --secret-key-env; startCli() puts
// secretKey under it. The service reads the same secret from ZNCONVD_SECRET_KEY, so the secret
// stands on neither command line.
const QString secretVariable = QStringLiteral("ZN_OFFICE_TEST_SECRET");

using zntest::programPath;

// Looks along PATH; an empty result means no suite, and OfficeServiceTest::SetUp() then skips the
// test.
QString officeProgram()
{
    return QStandardPaths::findExecutable(QStringLiteral("soffice"));
}

// A file that cannot be opened reads as empty, just like an empty one. There is no error here; the
// caller's check on the content has to fail instead.
QByteArray readFile(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Replaces a file that is already there; true only when the write took every byte.
bool writeFile(const QString& path, const QByteArray& content)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(content) == content.size();
}

// Tests the condition before the deadline, so it runs at least once. The condition may have side
// effects: both callers drain a process's output in it.
bool waitUntil(const std::function<bool()>& condition, int timeoutMs)
{
    const QDeadlineTimer deadline(timeoutMs);
    while (!condition()) {
        if (deadline.hasExpired())
            return false;
        // Lets Qt handle pending process events between two tests of the condition, for 20 ms at
        // most, so that new output and a changed state can show up.
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return true;
}

// The words every fixture holds: one a legacy encoding can carry, one only Unicode can.
const QString fixtureWord = QStringLiteral("Fixture");
const QString unicodeWord = QStringLiteral("東京");

// Ends in a space because flatOdf() puts the office:mimetype attribute directly behind it.
const QByteArray odfNamespaces =
    "xmlns:office=\"urn:oasis:names:tc:opendocument:xmlns:office:1.0\" "
    "xmlns:text=\"urn:oasis:names:tc:opendocument:xmlns:text:1.0\" "
    "xmlns:table=\"urn:oasis:names:tc:opendocument:xmlns:table:1.0\" "
    "xmlns:draw=\"urn:oasis:names:tc:opendocument:xmlns:drawing:1.0\" "
    "xmlns:svg=\"urn:oasis:names:tc:opendocument:xmlns:svg-compatible:1.0\" "
    "xmlns:presentation=\"urn:oasis:names:tc:opendocument:xmlns:presentation:1.0\" office:version=\"1.2\" ";

// mimeType is only the last part of the type: "text" gives
// application/vnd.oasis.opendocument.text. The body goes in unescaped, so it must already be
// well-formed XML in UTF-8 that uses the prefixes declared above.
QByteArray flatOdf(const QByteArray& mimeType, const QByteArray& body)
{
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<office:document " + odfNamespaces
           + "office:mimetype=\"application/vnd.oasis.opendocument." + mimeType + "\"><office:body>" + body
           + "</office:body></office:document>\n";
}

// One flat document per family, in the suite's own XML form; the suite writes every office
// format of the family from it.
struct FamilySource
{
    // The file name of the flat document. Its base name comes back in what the suite writes:
    // text.fodt converted to docx becomes made/text.docx, which takeWritten() relies on.
    const char* name;
    QByteArray flatDocument;
    // Each entry is at once the argument of --convert-to, the suffix of the file made and the
    // input type used in the tests.
    QStringList officeFormats;
};

// An 8×8 red PNG, which the text documents embed.
QByteArray picture()
{
    return QByteArray::fromBase64("iVBORw0KGgoAAAANSUhEUgAAAAgAAAAICAIAAABLbSncAAAAEklEQVR4nGP4z8CAFWEXHbQSACj/"
                                  "P8Fu7N9hAAAAAElFTkSuQmCC");
}

// The text family must stay first: familyHasPicture() takes the front entry for the one with the
// picture. The list is built anew on each call, so callers may loop over it as often as they like.
std::vector<FamilySource> familySources()
{
    // Used by the text and the slides. The sheet instead puts fixtureWord and unicodeWord into
    // neighbouring cells of one row, which is why its CSV result is expected to hold "Fixture,東京".
    const QByteArray words = (fixtureWord + QStringLiteral(" words Größe ") + unicodeWord).toUtf8();
    // The picture is inside the XML as base64, so the flat document needs no second file beside
    // it.
    const QByteArray embeddedPicture = "<draw:frame draw:name=\"picture\" svg:width=\"2cm\" svg:height=\"2cm\"><draw:image>"
                                       "<office:binary-data>" + picture().toBase64()
                                       + "</office:binary-data></draw:image></draw:frame>";
    return {
        {"text.fodt", flatOdf("text", "<office:text><text:p>" + words + embeddedPicture + "</text:p></office:text>"),
         {QStringLiteral("odt"), QStringLiteral("docx"), QStringLiteral("doc"), QStringLiteral("rtf")}},
        {"sheet.fods",
         flatOdf("spreadsheet", "<office:spreadsheet><table:table table:name=\"Sheet1\"><table:table-row>"
                                "<table:table-cell office:value-type=\"string\"><text:p>" + fixtureWord.toUtf8()
                                    + "</text:p></table:table-cell>"
                                      "<table:table-cell office:value-type=\"string\"><text:p>" + unicodeWord.toUtf8()
                                    + "</text:p></table:table-cell></table:table-row></table:table></office:spreadsheet>"),
         {QStringLiteral("ods"), QStringLiteral("xlsx"), QStringLiteral("xls")}},
        {"slides.fodp",
         flatOdf("presentation", "<office:presentation><draw:page draw:name=\"one\"><draw:frame svg:x=\"2cm\" "
                                 "svg:y=\"2cm\" svg:width=\"20cm\" svg:height=\"3cm\"><draw:text-box><text:p>" + words
                                     + "</text:p></draw:text-box></draw:frame></draw:page></office:presentation>"),
         {QStringLiteral("odp"), QStringLiteral("pptx"), QStringLiteral("ppt")}},
    };
}

// The other inputs are written as they are.
const QList<QPair<QString, QByteArray>> plainSources = {
    {QStringLiteral("txt"), QStringLiteral("Fixture words Größe 東京\n").toUtf8()},
    {QStringLiteral("html"), QStringLiteral("<html><body><p>Fixture words Größe 東京</p></body></html>\n").toUtf8()},
    {QStringLiteral("csv"), QStringLiteral("name,city\nFixture,東京\n").toUtf8()},
};

// What a result is by its first bytes (and, for ZIP and compound files, the names of the
// parts every such format must have), as `file` would tell: the format's usual suffix.
QString formatByContent(const QByteArray& bytes)
{
    // Exact signatures are tried first. HTML and plain text have none, so they come last, as what
    // is left once every signature has failed.
    if (bytes.startsWith("%PDF-"))
        return QStringLiteral("pdf");
    if (bytes.startsWith("\x89PNG\r\n\x1a\n"))
        return QStringLiteral("png");
    if (bytes.startsWith("{\\rtf"))
        return QStringLiteral("rtf");
    // Six formats share the ZIP signature, so the container alone says too little and the names
    // and contents of its parts decide.
    if (bytes.startsWith("PK\x03\x04")) {
        // ODF stores its type first and uncompressed, so that it can be read like this.
        const QList<QPair<QByteArray, QString>> zipFormats = {
            {"mimetypeapplication/vnd.oasis.opendocument.text", QStringLiteral("odt")},
            {"mimetypeapplication/vnd.oasis.opendocument.spreadsheet", QStringLiteral("ods")},
            {"mimetypeapplication/vnd.oasis.opendocument.presentation", QStringLiteral("odp")},
            {"word/document.xml", QStringLiteral("docx")},
            {"xl/workbook.xml", QStringLiteral("xlsx")},
            {"ppt/presentation.xml", QStringLiteral("pptx")},
        };
        for (const auto& format : zipFormats) {
            // Entry names stand uncompressed in a ZIP file, so a plain search finds them. For ODF
            // the entry's name runs straight into its stored content, hence the joined
            // "mimetypeapplication/...".
            if (bytes.contains(format.first))
                return format.second;
        }
        // A ZIP file of no known kind. No test expects this name, so the comparison fails and
        // shows what was found.
        return QStringLiteral("zip");
    }
    // The old binary formats share the compound file signature and differ in the name of their
    // main stream.
    if (bytes.startsWith("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1")) {
        const QList<QPair<QString, QString>> streams = {{QStringLiteral("WordDocument"), QStringLiteral("doc")},
                                                        {QStringLiteral("Workbook"), QStringLiteral("xls")},
                                                        {QStringLiteral("PowerPoint Document"), QStringLiteral("ppt")}};
        for (const auto& stream : streams) {
            // Compound files keep stream names in UTF-16, low byte first, so the string's own
            // memory is searched for as it lies on a little-endian machine. "Workbook" has 8
            // characters and makes a pattern of 16 bytes.
            const QByteArray name(reinterpret_cast<const char*>(stream.first.utf16()), stream.first.size() * 2);
            if (bytes.contains(name))
                return stream.second;
        }
        return QStringLiteral("ole");
    }
    // Only the first 4096 bytes are looked at, which leaves room for a doctype or comment before
    // the tag but does not take a mention of it deep in a text for HTML.
    if (QString::fromUtf8(bytes.left(4096)).contains(QLatin1String("<html"), Qt::CaseInsensitive))
        return QStringLiteral("html");
    QTextCodec::ConverterState state;
    QTextCodec::codecForName("UTF-8")->toUnicode(bytes.constData(), bytes.size(), &state);
    // Text means valid UTF-8 without a zero byte. The zero byte check matters for UTF-16: Latin
    // letters in it are valid UTF-8 with zeros between them. An empty file also counts as text, so
    // callers must look for words as well.
    return state.invalidChars == 0 && !bytes.contains('\0') ? QStringLiteral("text") : QStringLiteral("unknown");
}

// Translates a format's name into what formatByContent() can answer. txt and csv look alike by
// their bytes, so both become "text"; the other names are the same on both sides.
QString expectedContentFormat(const QString& format)
{
    if (format == QLatin1String("txt") || format == QLatin1String("csv"))
        return QStringLiteral("text");
    return format;
}

// The XML parts of a ZIP-based document, uncompressed.
QString zipText(const QString& path)
{
    QProcess python;
    // Joins all parts ending in .xml into one string, so a word is found whichever part holds it:
    // a document body, a sheet or a table of shared strings.
    python.start(QStringLiteral("python3"),
                 {QStringLiteral("-c"),
                  QStringLiteral("import sys, zipfile\n"
                                 "z = zipfile.ZipFile(sys.argv[1])\n"
                                 "sys.stdout.buffer.write(b''.join(z.read(n) for n in z.namelist() if n.endswith('.xml')))\n"),
                  path});
    // Also false when python3 cannot be started. The empty text then fails the caller's search for
    // words.
    if (!python.waitForFinished(processTimeoutMs))
        return QString();
    return QString::fromUtf8(python.readAllStandardOutput());
}

QString pdfText(const QString& path)
{
    QProcess pdftotext;
    // The "-" sends the text to standard output instead of to a file beside the PDF.
    pdftotext.start(QStringLiteral("pdftotext"), {path, QStringLiteral("-")});
    if (!pdftotext.waitForFinished(processTimeoutMs))
        return QString();
    return QString::fromUtf8(pdftotext.readAllStandardOutput());
}

QString utf16Runs(const QByteArray& bytes)
{
    // Halving the size drops an odd last byte. The bytes are taken in the machine's own order,
    // which fits UTF-16 with the low byte first on a little-endian machine.
    return QString::fromUtf16(reinterpret_cast<const char16_t*>(bytes.constData()), bytes.size() / 2);
}

// The text a user's program would show of the result; binary formats keep theirs in
// 8-bit or UTF-16 runs, at any offset, which are read every way.
QString readableText(const QString& path, const QString& format)
{
    // The bytes are read first because the ZIP check below goes by content, not by format, and so
    // covers the ODF and the newer Microsoft formats without naming them.
    const QByteArray bytes = readFile(path);
    if (format == QLatin1String("pdf"))
        return pdfText(path);
    if (bytes.startsWith("PK\x03\x04"))
        return zipText(path);
    // Three readings in one string: 8-bit, UTF-16 from byte 0 and UTF-16 from byte 1. A UTF-16
    // word that starts at byte 513 is garbled in the second reading but whole in the third. The
    // rest is noise, which does no harm to a search for a word.
    if (format == QLatin1String("doc") || format == QLatin1String("xls") || format == QLatin1String("ppt")
        || format == QLatin1String("rtf"))
        return QString::fromLatin1(bytes.constData(), bytes.size()) + utf16Runs(bytes) + utf16Runs(bytes.mid(1));
    return QString::fromUtf8(bytes);
}

// Formats that hold Unicode text as it is, so the non-Latin word can be read back.
bool keepsUnicodeReadably(const QString& format)
{
    // doc, xls, ppt and rtf are left out, so their results are searched for fixtureWord alone.
    static const QSet<QString> formats = {QStringLiteral("pdf"),  QStringLiteral("txt"),  QStringLiteral("csv"),
                                          QStringLiteral("html"), QStringLiteral("odt"),  QStringLiteral("ods"),
                                          QStringLiteral("odp"),  QStringLiteral("docx"), QStringLiteral("xlsx"),
                                          QStringLiteral("pptx")};
    return formats.contains(format);
}

// The office documents made from the flat text document, which has a picture.
bool familyHasPicture(const QString& inputType)
{
    // True for odt, docx, doc and rtf. txt and html are text too, but plainSources writes them
    // without a picture.
    return familySources().front().officeFormats.contains(inputType);
}

// Pictures an HTML page holds as data: URIs; -1 when it links to any other file, which the
// single result would not bring along.
int picturesInside(const QByteArray& html)
{
    // The space demanded before src keeps attributes such as data-src from matching. Only values
    // in double quotes are seen.
    static const QRegularExpression source(QStringLiteral("<img[^>]*\\ssrc=\"([^\"]*)\""),
                                           QRegularExpression::CaseInsensitiveOption);
    int inside = 0;
    for (auto match = source.globalMatch(QString::fromUtf8(html)); match.hasNext();) {
        // One outside link decides the result whatever else is there: a page with one data:
        // picture and one linked file gives -1, not 1.
        if (!match.next().captured(1).startsWith(QLatin1String("data:image/")))
            return -1;
        ++inside;
    }
    // Zero means the page has no picture at all, so a test that expects 1 catches both a lost
    // picture and a linked one.
    return inside;
}

struct Pair
{
    QString input;
    QString output;
    // Serves as the key of a job in convertAll() and as the trace of a failed check, so it must
    // differ from pair to pair.
    QString name() const { return input + QStringLiteral("->") + output; }
};

// Every pair the service converts through the office suite.
QList<Pair> listedPairs()
{
    QStringList formats;
    for (const QString& line : ZnOfficeFormats::describe()) {
        static const QRegularExpression names(QStringLiteral("\\b[a-z0-9]+\\b"));
        // Drops the remark in brackets, whose words are no formats. In a line without one,
        // indexOf() gives -1 and left(-1) returns the whole line.
        const QString lists = line.left(line.indexOf(QLatin1String(" (")));
        for (auto match = names.globalMatch(lists); match.hasNext();)
            formats.append(match.next().captured());
    }
    formats.removeDuplicates();
    QList<Pair> pairs;
    for (const QString& input : formats) {
        for (const QString& output : formats) {
            // The combinations include a format with itself and formats of different families;
            // handles() alone decides which are pairs.
            if (ZnOfficeFormats::handles(input, output))
                pairs.append({input, output});
        }
    }
    return pairs;
}

// A real zn-convd on loopback, and the real zntransfer sent to it.
class OfficeServiceTest : public ::testing::Test
{
protected:
    // GTEST_SKIP() and ASSERT_TRUE() leave only this function. A derived SetUp() that calls it
    // must look at IsSkipped() and HasFatalFailure() before it goes on.
    void SetUp() override
    {
        if (officeProgram().isEmpty())
            GTEST_SKIP() << "LibreOffice is not installed";
        ASSERT_TRUE(m_directory.isValid());
        ASSERT_TRUE(QDir(m_directory.path()).mkpath(QStringLiteral("in")));
        ASSERT_TRUE(QDir(m_directory.path()).mkpath(QStringLiteral("out")));
        ASSERT_TRUE(QDir(m_directory.path()).mkpath(QStringLiteral("store")));
    }

    void TearDown() override
    {
        // Reached after a skip too, and by tests that started no service; there is nothing to stop
        // then.
        if (m_service.state() == QProcess::NotRunning)
            return;
        // The service is asked to end rather than killed, and has to do so in time for the test to
        // pass. It must be gone before m_directory is destroyed, as its store lies in there.
        m_service.terminate();
        EXPECT_TRUE(m_service.waitForFinished(processTimeoutMs));
    }

    // There is one fixture per format, such as in/fixture.docx.
    QString inputPath(const QString& format) const
    {
        return QDir(m_directory.path()).filePath(QStringLiteral("in/fixture.") + format);
    }

    // The suite writes a format of a family from the family's flat document, in a profile of
    // its own; takeWritten() moves the document it made to inputPath(format).
    std::unique_ptr<QProcess> startWriting(const FamilySource& source, const QString& format) const
    {
        const QDir directory(m_directory.path());
        const QString flat = directory.filePath(QString::fromLatin1(source.name));
        // The first call for a family writes the flat document and the later ones reuse it. It is
        // complete before the first writer starts, so writers running at the same time can share
        // it.
        if (!QFileInfo::exists(flat))
            writeFile(flat, source.flatDocument);
        // Office processes that share a profile do not run independently: a second one hands its
        // work to the first. A directory per format lets all of them run at once.
        const QString profile = directory.filePath(QStringLiteral("profile-") + format);
        auto writer = std::make_unique<QProcess>();
        writer->setProcessChannelMode(QProcess::MergedChannels);
        // Only starts the program. The caller must wait for it before takeWritten(), and must keep
        // the pointer until then, because destroying a QProcess kills what it still runs.
        writer->start(officeProgram(),
                      {QStringLiteral("-env:UserInstallation=") + QUrl::fromLocalFile(profile).toString(),
                       QStringLiteral("--headless"), QStringLiteral("--convert-to"), format, QStringLiteral("--outdir"),
                       directory.filePath(QStringLiteral("made")), flat});
        return writer;
    }

    bool takeWritten(const FamilySource& source, const QString& format) const
    {
        const QString made = QDir(m_directory.path())
                                 .filePath(QStringLiteral("made/%1.%2")
                                               .arg(QFileInfo(QString::fromLatin1(source.name)).completeBaseName(), format));
        // Fails when the suite made no file. This, not the suite's exit code, is how the fixtures
        // learn whether the writing worked. It also fails when the target already exists, so it
        // can be called once per format.
        return QFile::rename(made, inputPath(format));
    }

    // The service keeps its store in the test's own directory, where its paths are known.
    QString storeParent() const { return QDir(m_directory.path()).filePath(QStringLiteral("store")); }

    void startService(const QStringList& extraArguments = {})
    {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        // Built on the test's own environment, so that PATH and the rest stay as they are for the
        // service and what it starts.
        environment.insert(QStringLiteral("ZNCONVD_SECRET_KEY"), secretKey);
        environment.insert(QStringLiteral("TMPDIR"), storeParent());
        m_service.setProcessEnvironment(environment);
        // Port 0 lets the system pick a free port, so tests running side by side do not collide.
        // The port chosen is read from the service's output below.
        m_service.start(programPath(QStringLiteral("zn-convd")),
                        QStringList{QStringLiteral("--listen"), QStringLiteral("127.0.0.1:0"), QStringLiteral("--access-key"),
                                    accessKey, QStringLiteral("--conversion-threads"), QString::number(runsAtOnce)}
                            + extraArguments);
        static const QRegularExpression listening(QStringLiteral("listening on (http://127\\.0\\.0\\.1:\\d+)"));
        QByteArray output;
        ASSERT_TRUE(waitUntil(
            [&] {
                // Gathered over all rounds, since each read empties the pipe and the line may
                // arrive in pieces.
                output += m_service.readAllStandardOutput();
                m_url = listening.match(QString::fromUtf8(output)).captured(1);
                // A service that has ended will print no address. Stopping here reports it at once
                // instead of after the full 20 seconds; the check after the wait then fails and
                // shows its standard error.
                return !m_url.isEmpty() || m_service.state() == QProcess::NotRunning;
            },
            processTimeoutMs));
        ASSERT_FALSE(m_url.isEmpty()) << m_service.readAllStandardError().toStdString();
    }

    // The line the service logged for the one job that went from inputType to outputFormat,
    // once it is there.
    QString jobLogLine(const QString& inputType, const QString& outputFormat)
    {
        // The job's number is not known to the test, so any word is taken there. The multiline
        // option lets ^ and $ match at each line of the log, not just at its two ends.
        const QRegularExpression line(
            QStringLiteral("^zn-convd: job \\S+ %1 to %2: .*$").arg(inputType, outputFormat),
            QRegularExpression::MultilineOption);
        QString found;
        waitUntil(
            [&] {
                // Reading empties the pipe, so what was read is kept in the member; otherwise a
                // later call could not find a line that an earlier one had already taken.
                m_serviceLog += m_service.readAllStandardError();
                found = line.match(QString::fromUtf8(m_serviceLog)).captured();
                return !found.isEmpty();
            },
            processTimeoutMs);
        // Empty when no such line came in time, which makes the caller's search in it fail.
        return found;
    }

    // Sent to the service once one was started; before, zntransfer converts with its own.
    std::unique_ptr<QProcess> startCli(const QStringList& arguments) const
    {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(secretVariable, secretKey);
        environment.insert(QStringLiteral("TMPDIR"), storeParent());
        auto cli = std::make_unique<QProcess>();
        cli->setProcessEnvironment(environment);
        // m_url tells whether a service was started. Without it no server options are passed, and
        // zntransfer uses the zn-convd it starts itself.
        const QStringList serviceOptions =
            m_url.isEmpty() ? QStringList()
                            : QStringList{QStringLiteral("--server"), m_url, QStringLiteral("--access-key"), accessKey,
                                          QStringLiteral("--secret-key-env"), secretVariable};
        cli->start(programPath(QStringLiteral("zntransfer")), serviceOptions + arguments);
        return cli;
    }

    struct CliRun
    {
        // Stands for a run that crashed or did not end in time. Real exit codes are not negative
        // here, so it cannot be taken for one.
        int exitCode = -1;
        QString err;
    };

    CliRun runCli(const QStringList& arguments) const
    {
        const std::unique_ptr<QProcess> cli = startCli(arguments);
        // When this gives up, the pointer goes out of scope and QProcess kills the client, so it
        // does not outlive the call.
        if (!cli->waitForFinished(officeRunTimeoutMs))
            return {-1, QStringLiteral("still running when the test's time was up")};
        return {cli->exitStatus() == QProcess::NormalExit ? cli->exitCode() : -1,
                QString::fromUtf8(cli->readAllStandardError())};
    }

    // Declared before m_service so that it is destroyed after it: the files are removed only once
    // the process object is gone.
    QTemporaryDir m_directory;
    QProcess m_service;
    // All the service's standard error that jobLogLine() has read so far.
    QByteArray m_serviceLog;
    // The service's address, empty until startService() has seen it; startCli() depends on that.
    QString m_url;
};

// Gives each test the full set of inputs and a running service. Google Test builds a fixture per
// test, so the documents are made again for each one.
class OfficePairs : public OfficeServiceTest
{
protected:
    void SetUp() override
    {
        OfficeServiceTest::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        makeInputs();
        startService();
    }

    QString outputPath(const Pair& pair) const
    {
        // Names both formats, as in out/docx-to.pdf, so that clients running at the same time do
        // not write to the same file.
        return QDir(m_directory.path()).filePath(QStringLiteral("out/%1-to.%2").arg(pair.input, pair.output));
    }

    // The suite writes each office format from the family's flat document, all at once, each
    // in a profile of its own.
    void makeInputs()
    {
        for (const auto& plain : plainSources)
            ASSERT_TRUE(writeFile(inputPath(plain.first), plain.second));
        // Three passes: start all ten writers, wait for all, then collect the files. Starting and
        // waiting in one loop would run them one after another, each with the slow first start of
        // a new profile.
        std::vector<std::unique_ptr<QProcess>> writers;
        for (const FamilySource& source : familySources()) {
            for (const QString& format : source.officeFormats)
                writers.push_back(startWriting(source, format));
        }
        for (const auto& writer : writers)
            ASSERT_TRUE(writer->waitForFinished(officeRunTimeoutMs)) << writer->arguments().join(' ').toStdString();
        // Walks the families again instead of the writers, because a file's name follows from the
        // family and the format. A writer may end without having made anything, and this is where
        // that is noticed.
        for (const FamilySource& source : familySources()) {
            for (const QString& format : source.officeFormats)
                ASSERT_TRUE(takeWritten(source, format)) << "the suite made no " << format.toStdString();
        }
    }

    struct Job
    {
        // The key of the job's entry in what convertAll() returns, so it must be unique within one
        // call.
        QString name;
        QString input;
        QString output;
    };

    // Runs zntransfer once per job, several at once; what each printed on stderr, by job.
    QHash<QString, QByteArray> convertAll(const QList<Job>& jobs) const
    {
        // Holds only the jobs that failed; empty means that no failure was seen. A caller asks
        // with contains(), since a failed client may have printed nothing.
        QHash<QString, QByteArray> failures;
        struct Run
        {
            QString name;
            std::unique_ptr<QProcess> cli;
        };
        std::vector<Run> running;
        int next = 0;
        // One limit of 200 seconds for the whole batch, not for each job.
        const QDeadlineTimer deadline(officeRunTimeoutMs * 2);
        while ((next < jobs.size() || !running.empty()) && !deadline.hasExpired()) {
            // Fills the free places. With 20 jobs the first pass starts 8; whenever later passes
            // find some ended, as many new ones start.
            while (next < jobs.size() && static_cast<int>(running.size()) < runsAtOnce) {
                const Job& job = jobs.at(next++);
                running.push_back({job.name, startCli({job.input, QStringLiteral("-o"), job.output})});
            }
            // Paces the loop: it waits for the oldest client, for at most 100 ms, and returns
            // sooner when that one ends. The sweep below then looks at every client.
            running.front().cli->waitForFinished(100);
            for (auto run = running.begin(); run != running.end();) {
                if (run->cli->state() != QProcess::NotRunning) {
                    ++run;
                    continue;
                }
                if (run->cli->exitStatus() != QProcess::NormalExit || run->cli->exitCode() != 0)
                    failures.insert(run->name, run->cli->readAllStandardError());
                // erase() returns the element after the one removed, so the loop must not advance
                // here as well. It also destroys the process object, which is why its standard
                // error is read first.
                run = running.erase(run);
            }
        }
        // Clients left when time is up count as failed. They are killed when the vector is
        // destroyed on return.
        for (const Run& run : running)
            failures.insert(run.name, "still running when the test's time was up");
        return failures;
    }
};

TEST_F(OfficePairs, HelpListsTheOfficeSuitesPairsAsTheServiceAcceptsThem)
{
    QProcess cli;
    cli.start(programPath(QStringLiteral("zntransfer")), {QStringLiteral("--help")});
    ASSERT_TRUE(cli.waitForFinished(processTimeoutMs));
    const QString help = QString::fromUtf8(cli.readAllStandardOutput());
    // The leading spaces and the line end are part of the search, so each line of the table must
    // end in the help just where it ends in describe().
    for (const QString& line : ZnOfficeFormats::describe())
        EXPECT_TRUE(help.contains(QStringLiteral("  ") + line + QLatin1Char('\n'))) << line.toStdString();

    // What the table lists is what the service says it converts, no more.
    const ZnServiceSettings settings;
    // Made from default settings in the test's own process; the running service is not asked.
    const ZnConverter converter(settings);
    for (const Pair& pair : listedPairs())
        EXPECT_TRUE(converter.knows(pair.input, pair.output)) << pair.name().toStdString();
    // Combinations the converter must refuse: text into a spreadsheet, and slides into plain text
    // or a web page.
    EXPECT_FALSE(converter.knows(QStringLiteral("txt"), QStringLiteral("xlsx")));
    EXPECT_FALSE(converter.knows(QStringLiteral("pptx"), QStringLiteral("txt")));
    EXPECT_FALSE(converter.knows(QStringLiteral("odp"), QStringLiteral("html")));
}

// Each pair the service lists makes a file of the target's type that holds the fixture's words.
TEST_F(OfficePairs, EveryListedPairMakesItsTypeHoldingTheDocumentsWords)
{
    const QList<Pair> pairs = listedPairs();
    ASSERT_FALSE(pairs.isEmpty());
    QList<Job> jobs;
    for (const Pair& pair : pairs)
        jobs.append({pair.name(), inputPath(pair.input), outputPath(pair)});
    // All conversions are done before the first check, so that they can run side by side.
    const QHash<QString, QByteArray> failures = convertAll(jobs);
    for (const Pair& pair : pairs) {
        SCOPED_TRACE(pair.name().toStdString());
        if (failures.contains(pair.name())) {
            // Not fatal, so one run reports every broken pair. The rest is passed over because a
            // failed job has no result worth reading.
            ADD_FAILURE() << failures.value(pair.name()).toStdString();
            continue;
        }
        const QByteArray result = readFile(outputPath(pair));
        EXPECT_EQ(formatByContent(result), expectedContentFormat(pair.output));
        // An image has no text to read back, so its type is all that is checked.
        if (pair.output == QLatin1String("png"))
            continue;
        if (pair.output == QLatin1String("html") && familyHasPicture(pair.input)) {
            // Exactly one: 0 would mean the picture was lost and -1 that the page points to a file
            // the user does not get.
            EXPECT_EQ(picturesInside(result), 1) << result.left(2000).toStdString();
        }
        const QString text = readableText(outputPath(pair), pair.output);
        EXPECT_TRUE(text.contains(fixtureWord)) << text.left(200).toStdString();
        if (keepsUnicodeReadably(pair.output)) {
            EXPECT_TRUE(text.contains(unicodeWord)) << text.left(200).toStdString();
        }
        if (pair.output == QLatin1String("txt") || pair.output == QLatin1String("csv")) {
            EXPECT_FALSE(result.startsWith("\xEF\xBB\xBF")) << "UTF-8 needs no byte order mark";
        }
    }
}

struct EncodingRow
{
    const char* name;
    const char* inputType;
    QByteArray document;  // empty: the fixture of that type
    const char* outputFormat;
    // Pieces such as ">name<" include the ends of the XML tags around them, so a cell must hold
    // just that text. With a plain "name", a whole line left in one cell would pass too.
    QStringList expected;    // in the result's text
    // Traces of a wrong decoding that must not show up.
    QStringList unexpected;
};

// Text reaches the suite in the encoding the service's own converters read, CSV with its
// own separator, and text results leave it as UTF-8.
TEST_F(OfficePairs, TextKeepsItsCharactersOnEveryOfficePath)
{
    const QByteArray byteOrderMark = "\xEF\xBB\xBF";
    QByteArray utf16LittleEndian;
    // Writes the low byte first and no mark in front. ö, U+00F6, becomes F6 00, and 東, U+6771,
    // becomes 71 67; only the bytes themselves can tell the encoding.
    for (const QChar c : QStringLiteral("Größe in UTF-16 東京\n"))
        utf16LittleEndian.append(static_cast<char>(c.unicode() & 0xFF)).append(static_cast<char>(c.unicode() >> 8));
    // What each trace means: a UTF-8 mark read as Windows-1252 shows as "ï»¿", and ü read that way
    // begins with "Ã". A "?" is what an encoding without 東京 leaves in its place. In Windows-1252,
    // F6 is ö, DF is ß and 80 is €. The literals are split after \xDF because the e that follows
    // would be read as another hex digit.
    const QList<EncodingRow> rows = {
        {"utf8CsvWithMarkToXlsx", "csv", byteOrderMark + QStringLiteral("name,city\nMüller,東京\n").toUtf8(), "xlsx",
         {QStringLiteral(">name<"), QStringLiteral(">Müller<"), QStringLiteral(">東京<")},
         {QString(QChar(0xFEFF)), QStringLiteral("ï»¿"), QStringLiteral("Ã")}},
        {"windows1252CsvToOds", "csv", "name,size\nGr\xF6\xDF" "e,\x80 5\n", "ods",
         {QStringLiteral(">Größe<"), QStringLiteral(">€ 5<")}, {}},
        {"semicolonCsvToOds", "csv", QStringLiteral("a;\"b;c\"\nGröße;東京\n").toUtf8(), "ods",
         {QStringLiteral(">a<"), QStringLiteral(">b;c<"), QStringLiteral(">Größe<"), QStringLiteral(">東京<")}, {}},
        {"windows1252TextToOdt", "txt", "Gr\xF6\xDF" "e caf\xE9\n", "odt", {QStringLiteral("Größe café")},
         {QStringLiteral("\uFFFD")}},
        {"utf16WithoutMarkTextToDocx", "txt", utf16LittleEndian, "docx", {QStringLiteral("Größe"), QStringLiteral("東京")}, {}},
        {"xlsxToCsvIsUtf8", "xlsx", {}, "csv", {QStringLiteral("Fixture,東京")}, {QStringLiteral("?")}},
        {"docxToTextIsUtf8", "docx", {}, "txt", {QStringLiteral("Fixture words Größe 東京")}, {QStringLiteral("?")}},
    };
    QList<Job> jobs;
    for (const EncodingRow& row : rows) {
        const QString name = QString::fromLatin1(row.name);
        QString input = inputPath(QString::fromLatin1(row.inputType));
        // A row with bytes of its own gets a file named after the row, which leaves the shared
        // fixtures alone. A row without them uses the document makeInputs() made.
        if (!row.document.isEmpty()) {
            input = QDir(m_directory.path()).filePath(QStringLiteral("in/%1.%2").arg(name, QString::fromLatin1(row.inputType)));
            ASSERT_TRUE(writeFile(input, row.document));
        }
        jobs.append({name, input,
                     QDir(m_directory.path()).filePath(QStringLiteral("out/%1.%2").arg(name, QString::fromLatin1(row.outputFormat)))});
    }
    const QHash<QString, QByteArray> failures = convertAll(jobs);
    // Jobs were added in the order of the rows, so index i means the same case in both lists.
    for (int i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(rows.at(i).name);
        ASSERT_FALSE(failures.contains(jobs.at(i).name)) << failures.value(jobs.at(i).name).toStdString();
        const QString format = QString::fromLatin1(rows.at(i).outputFormat);
        const QString text = readableText(jobs.at(i).output, format);
        for (const QString& expected : rows.at(i).expected)
            EXPECT_TRUE(text.contains(expected)) << expected.toStdString() << " in " << text.left(3000).toStdString();
        for (const QString& unexpected : rows.at(i).unexpected)
            EXPECT_FALSE(text.contains(unexpected)) << unexpected.toStdString() << " in " << text.mid(text.indexOf(unexpected) - 200, 400).toStdString();
        if (format == QLatin1String("csv") || format == QLatin1String("txt")) {
            // Checked on the raw bytes, because QString::fromUtf8() drops a leading mark and the
            // text above would not show it.
            EXPECT_FALSE(readFile(jobs.at(i).output).startsWith(byteOrderMark));
        }
    }
}

// --- what the office suite says, as a user reads it --------------------------------------------

struct CleaningRow
{
    // Becomes part of the test's name. Google Test accepts only letters, digits and underscores
    // there, and each name once per suite.
    const char* name;
    QByteArray output;  // what the suite printed, as recorded
    QString workDirectory;
    QString cleaned;
};

// Needs neither the suite nor the service: it calls the cleaning function on recorded output, so
// it also runs where no office is installed.
class OfficeMessageCleaning : public ::testing::TestWithParam<CleaningRow>
{
};

TEST_P(OfficeMessageCleaning, KeepsTheSuitesOwnWordsAndNothingElse)
{
    // The work directory is passed in because the service's own paths must be recognised in the
    // output, even with spaces in them, where a path's end cannot be told from the text alone.
    EXPECT_EQ(ZnOfficeMessage::fromOutput(GetParam().output, GetParam().workDirectory), GetParam().cleaned);
}

// The rows spell this path out inside their recorded output, so a change here has to be made there
// too.
const QString workDirectory = QStringLiteral("/tmp/zn-convd-Q2x9aB/.work-7f3c");
// Ends in a newline because rows put further lines directly behind it.
const QByteArray javaWarning = "Warning: failed to launch javaldx - java may not function correctly\n";

// Taken together the rows fix the rules: launcher and toolkit warnings go, paths shrink to their
// last part, and at most three lines remain, joined by " / ". "one", "two", "three", "four" gives
// "one / two / three". A shorter line that repeats the start of another is dropped. Of 2000 x's,
// maxLength - 1 stay and an ellipsis follows, so the result is exactly maxLength long.
INSTANTIATE_TEST_SUITE_P(
    RecordedOutputs, OfficeMessageCleaning,
    ::testing::Values(
        CleaningRow{"brokenDocumentInTheSandbox", javaWarning + "Error: source file could not be loaded\n", workDirectory,
                    QStringLiteral("Error: source file could not be loaded")},
        CleaningRow{"withoutAJavaRuntime",
                    "javaldx: Could not find a Java Runtime Environment!\n"
                    "Please ensure that a JVM and the package libreoffice-java-common\n"
                    "is installed.\n"
                    "If it is already installed then try removing "
                    "~/.config/libreoffice/4/user/config/javasettings_Linux_*.xml\n"
                    "Warning: failed to read path from javaldx\n"
                    "Error: source file could not be loaded\n",
                    workDirectory, QStringLiteral("Error: source file could not be loaded")},
        CleaningRow{"noExportFilterNamesTheResult",
                    javaWarning
                        + "Error: no export filter for /tmp/zn-convd-Q2x9aB/.work-7f3c/out/document.xlsx found, aborting.\n"
                          "Error: no export filter\n",
                    workDirectory, QStringLiteral("Error: no export filter for document.xlsx found, aborting.")},
        CleaningRow{"desktopSettingsAndToolkitWarnings",
                    "(process:41): dconf-WARNING **: 10:12:01.234: unable to create directory '/run/user/1000/dconf': "
                    "Permission denied.  dconf will not be saved.\n"
                    "(soffice.bin:41): GLib-CRITICAL **: 10:12:01.240: g_main_context_push_thread_default: assertion "
                    "'acquired_context' failed\n"
                    "** (soffice:41): WARNING **: 10:12:01.250: Unknown key\n"
                    "Fontconfig warning: \"/etc/fonts/fonts.conf\", line 86: unknown element \"blank\"\n"
                    "Error: source file could not be loaded\n",
                    workDirectory, QStringLiteral("Error: source file could not be loaded")},
        CleaningRow{"crashWithoutItsStack",
                    "convert /tmp/zn-convd-Q2x9aB/.work-7f3c/document.docx -> "
                    "/tmp/zn-convd-Q2x9aB/.work-7f3c/out/document.pdf using filter : writer_pdf_Export\n"
                    "Application Error\n\nFatal exception: Signal 6\nStack:\n"
                    "/usr/lib/libreoffice/program/libuno_sal.so.3(+0x3f1e2)[0x7f8e4a23f1e2]\n",
                    workDirectory, QStringLiteral("Application Error / Fatal exception: Signal 6")},
        CleaningRow{"terminalEscapesAndControlCharacters", "\x1b[1;31mError:\x1b[0m bad\x07 input\tat byte 12\r\n",
                    workDirectory, QStringLiteral("Error: bad input at byte 12")},
        CleaningRow{"bidirectionalOverride", "Error: cannot read \xe2\x80\xaexcod.docx\n", workDirectory,
                    QStringLiteral("Error: cannot read xcod.docx")},
        CleaningRow{"otherPathsFileUrlsAndWindowsPaths",
                    "Error: cannot open file:///tmp/zn-convd-Q2x9aB/other/picture.png\n"
                    "Error: cannot write C:\\Users\\me\\AppData\\Local\\Temp\\zn-convd-1\\out\\document.pdf\n"
                    "bwrap: Can't find source path /srv/shared: No such file or directory\n",
                    workDirectory,
                    QStringLiteral("Error: cannot open picture.png / Error: cannot write document.pdf / bwrap: Can't find "
                                   "source path shared: No such file or directory")},
        CleaningRow{"workDirectoryWithSpaces",
                    "Error: /home/a user/zn store/.work-2/document.docx is damaged\n"
                    "Warning: nothing written to /home/a user/zn store/.work-2\n",
                    QStringLiteral("/home/a user/zn store/.work-2"),
                    QStringLiteral("Error: document.docx is damaged / Warning: nothing written to")},
        CleaningRow{"slashesInWordsStay", "Error: read error / input/output error, and/or 1/2 done\n", workDirectory,
                    QStringLiteral("Error: read error / input/output error, and/or 1/2 done")},
        CleaningRow{"firstLinesOnly", "one\ntwo\nthree\nfour\n", workDirectory, QStringLiteral("one / two / three")},
        CleaningRow{"nothingOfUse", javaWarning + "\n\n", workDirectory, QString()},
        CleaningRow{"boundedLength", QByteArray(2000, 'x'), workDirectory,
                    QString(ZnOfficeMessage::maxLength - 1, QLatin1Char('x')) + QChar(0x2026)}),
    [](const auto& info) { return std::string(info.param.name); });

// What a failed office conversion tells the user: the message zntransfer printed, without
// "zntransfer: conversion failed [code]: ".
QString failureMessage(const QString& err, const QString& errorCode)
{
    // The error code is part of the pattern, so a failure under another code gives an empty
    // message. Comparing the message therefore checks the code as well. It is escaped so that it
    // is matched literally.
    const QRegularExpression line(
        QStringLiteral("^zntransfer: conversion failed \\[%1\\]: (.*)$").arg(QRegularExpression::escape(errorCode)),
        QRegularExpression::MultilineOption);
    return line.match(err).captured(1);
}

bool hasControlCharacters(const QString& text)
{
    return std::any_of(text.cbegin(), text.cend(), [](QChar c) {
        // Control covers line ends, tabs and the bell; Format covers invisible marks such as the
        // bidirectional override U+202E. A message that passes is therefore also a single line.
        return c.category() == QChar::Other_Control || c.category() == QChar::Other_Format;
    });
}

struct BrokenRow
{
    const char* name;
    const char* fileName;
    QByteArray document;
    const char* outputFormat;
    bool throughTheService;  // false: the zn-convd zntransfer starts itself
};

// Takes WithParamInterface instead of TestWithParam, because OfficeServiceTest already brings
// ::testing::Test and a second copy of that base would be ambiguous.
class BrokenOfficeDocument : public OfficeServiceTest, public ::testing::WithParamInterface<BrokenRow>
{
};

// A document the suite cannot read fails with the suite's own words, and nothing of the
// launcher's noise or of where the service keeps its files; the service logs the same.
TEST_P(BrokenOfficeDocument, FailsWithTheSuitesCleanedMessage)
{
    const BrokenRow& row = GetParam();
    // Otherwise m_url stays empty, and startCli() leaves the conversion to zntransfer's own
    // zn-convd.
    if (row.throughTheService)
        startService();
    const QString input = QDir(m_directory.path()).filePath(QStringLiteral("in/") + QLatin1String(row.fileName));
    ASSERT_TRUE(writeFile(input, row.document));
    const CliRun run =
        runCli({input, QStringLiteral("-o"),
                QDir(m_directory.path()).filePath(QStringLiteral("out/result.") + QLatin1String(row.outputFormat))});

    // MissingOfficeComponent expects the same exit code; the code in brackets in the message is
    // what tells the two failures apart.
    EXPECT_EQ(run.exitCode, 5) << run.err.toStdString();
    const QString message = failureMessage(run.err, QStringLiteral("conversion_failed"));
    EXPECT_EQ(message, QStringLiteral("the office program made no result: Error: source file could not be loaded"))
        << run.err.toStdString();
    // Looks through all of standard error, not just the message. storeParent() is listed besides
    // "/tmp/" because the temporary directory may lie elsewhere.
    for (const QString& unwanted : {QStringLiteral("javaldx"), QStringLiteral("/tmp/"), storeParent(),
                                    QStringLiteral("zn-convd-"), QStringLiteral(".work")})
        EXPECT_FALSE(run.err.contains(unwanted)) << unwanted.toStdString() << " in " << run.err.toStdString();
    EXPECT_FALSE(hasControlCharacters(message));
    // Only a service started by the test has its standard error read here, so the log can be
    // compared only then.
    if (row.throughTheService) {
        const QString logged = jobLogLine(QFileInfo(input).suffix(), QLatin1String(row.outputFormat));
        EXPECT_TRUE(logged.contains(QStringLiteral("failed (conversion_failed: %1) in ").arg(message)))
            << logged.toStdString();
    }
}

// Begins with the signature that docx, xlsx, pptx and odt files share, but no archive follows, so
// it cannot be opened as any of them.
const QByteArray notAZip = "PK\x03\x04 a document it is not";

INSTANTIATE_TEST_SUITE_P(
    Documents, BrokenOfficeDocument,
    ::testing::Values(BrokenRow{"docxEmbedded", "broken.docx", notAZip, "pdf", false},
                      BrokenRow{"docx", "broken.docx", notAZip, "pdf", true},
                      BrokenRow{"xlsx", "broken.xlsx", notAZip, "csv", true},
                      BrokenRow{"pptx", "broken.pptx", notAZip, "pdf", true},
                      BrokenRow{"odtEmbedded", "broken.odt", notAZip, "docx", false}),
    [](const auto& info) { return std::string(info.param.name); });

struct ComponentRow
{
    const char* name;
    // Also the base name of the registry file to take away: "writer" stands for writer.xcd.
    const char* module;  // the suite's component the installation lacks
    const char* inputType;
    const char* outputFormat;
    // The whole message after the error code, compared exactly and also looked for in the
    // service's log.
    const char* expected;
};

// The installed suite without one of its components. The suite's layout keeps a program
// and its registry side by side; here the program runs the real suite with a copy of its
// registry that lacks the component's file, shown in place of its own, so that the suite
// itself knows nothing of that component, as where its package is not installed.
class MissingOfficeComponent : public OfficeServiceTest, public ::testing::WithParamInterface<ComponentRow>
{
protected:
    void SetUp() override
    {
        OfficeServiceTest::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        if (QStandardPaths::findExecutable(QStringLiteral("bwrap")).isEmpty())
            GTEST_SKIP() << "bubblewrap, which hides the component, is not installed";
        // Made with the complete suite, before the reduced one is used, so that the document is
        // sound and only the missing component can make its conversion fail.
        makeDocument(QString::fromLatin1(GetParam().inputType));
        const QString program = makeSuiteWithout(QString::fromLatin1(GetParam().module));
        ASSERT_FALSE(program.isEmpty());
        // Outside the service's sandbox, which would not show the copy.
        startService({QStringLiteral("--office-program"), program, QStringLiteral("--unsafe-no-sandbox")});
    }

    void makeDocument(const QString& format)
    {
        for (const FamilySource& source : familySources()) {
            // A format of no family makes nothing and raises no error here; the test's check of
            // the input's size finds that out.
            if (!source.officeFormats.contains(format))
                continue;
            const std::unique_ptr<QProcess> writer = startWriting(source, format);
            ASSERT_TRUE(writer->waitForFinished(officeRunTimeoutMs));
            ASSERT_TRUE(takeWritten(source, format)) << "the suite made no " << format.toStdString();
        }
    }

    // The program of the copy; empty when it cannot be made.
    QString makeSuiteWithout(const QString& module) const
    {
        // The program on PATH is often a symbolic link. Its target has to be found first, since
        // the registry is looked for relative to the real program's directory.
        const QString program = QFileInfo(officeProgram()).canonicalFilePath();
        const QString registry = QFileInfo(QFileInfo(program).absolutePath() + QStringLiteral("/../share/registry"))
                                     .canonicalFilePath();
        const QDir suite(QDir(m_directory.path()).filePath(QStringLiteral("suite")));
        // canonicalFilePath() is empty for a path that does not exist, so this also catches an
        // installation with another layout.
        if (registry.isEmpty() || !suite.mkpath(QStringLiteral("program")) || !suite.mkpath(QStringLiteral("share")))
            return QString();
        QProcess copy;
        // share/registry must not exist yet: cp then makes the copy under that name, whereas it
        // would put it inside an existing directory.
        copy.start(QStringLiteral("cp"), {QStringLiteral("-R"), registry, suite.filePath(QStringLiteral("share/registry"))});
        const QString componentFile = suite.filePath(QStringLiteral("share/registry/%1.xcd").arg(module));
        // Removing fails when the file is not there. An installation that has no such file thus
        // gives an empty result and a failed test, not one that passes without having hidden
        // anything.
        if (!copy.waitForFinished(processTimeoutMs) || copy.exitCode() != 0 || !QFile::remove(componentFile))
            return QString();
        // Lies beside the reduced registry as in a real installation, so whoever looks for the
        // registry from this program's place finds the reduced one.
        const QString launcher = suite.filePath(QStringLiteral("program/soffice"));
        // The order of the binds matters: first the whole file system, then the copy over the real
        // registry, read-only. The other way round, the first would cover the second. exec makes
        // bwrap take the shell's place, so a signal to the launcher's process reaches bwrap.
        const QByteArray script = QStringLiteral("#!/bin/sh\nexec bwrap --dev-bind / / --ro-bind '%1' '%2' -- '%3' \"$@\"\n")
                                      .arg(suite.filePath(QStringLiteral("share/registry")), registry, program)
                                      .toUtf8();
        if (!writeFile(launcher, script)
            || !QFile::setPermissions(launcher, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner))
            return QString();
        return launcher;
    }
};

// The suite says no more than that it could not load the document; the service sees the
// component missing from the installation and names the package that brings it.
TEST_P(MissingOfficeComponent, NamesThePackageOfTheComponent)
{
    const ComponentRow& row = GetParam();
    const QString input = inputPath(QString::fromLatin1(row.inputType));
    // Without a usable input the conversion would fail for a reason that has nothing to do with
    // the component.
    ASSERT_TRUE(QFileInfo(input).size() > 0);
    const CliRun run = runCli(
        {input, QStringLiteral("-o"),
         QDir(m_directory.path()).filePath(QStringLiteral("out/result.") + QLatin1String(row.outputFormat))});

    EXPECT_EQ(run.exitCode, 5) << run.err.toStdString();
    // The code must be "unsupported", not the "conversion_failed" of a broken document, although
    // the suite itself reports both alike.
    EXPECT_EQ(failureMessage(run.err, QStringLiteral("unsupported")), QString::fromUtf8(row.expected))
        << run.err.toStdString();
    const QString logged = jobLogLine(QString::fromLatin1(row.inputType), QString::fromLatin1(row.outputFormat));
    EXPECT_TRUE(logged.contains(QStringLiteral("failed (unsupported: %1) in ").arg(QString::fromUtf8(row.expected))))
        << logged.toStdString();
}

// The component named follows from the input: ods to csv needs the spreadsheet program just as
// xlsx to pdf does, although one result is plain text and the other a PDF.
INSTANTIATE_TEST_SUITE_P(
    Components, MissingOfficeComponent,
    ::testing::Values(
        ComponentRow{"wordProcessor", "writer", "docx", "pdf",
                     "cannot convert docx to pdf: the office suite's word processor is not installed "
                     "(install libreoffice-writer)"},
        ComponentRow{"spreadsheets", "calc", "xlsx", "pdf",
                     "cannot convert xlsx to pdf: the office suite's spreadsheet program is not installed "
                     "(install libreoffice-calc)"},
        ComponentRow{"spreadsheetsToText", "calc", "ods", "csv",
                     "cannot convert ods to csv: the office suite's spreadsheet program is not installed "
                     "(install libreoffice-calc)"},
        ComponentRow{"presentations", "impress", "pptx", "pdf",
                     "cannot convert pptx to pdf: the office suite's presentation program is not installed "
                     "(install libreoffice-impress)"}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
