#include "ZnCliOptions.h"

#include <QCommandLineParser>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QRegularExpression>
#include <QSet>

#include <limits>

namespace {

QString text(const char* latin1)
{
    return QString::fromLatin1(latin1);
}

void addOptions(QCommandLineParser& parser, const QString& defaultSecretVariable)
{
    QCommandLineOption secretKey(text("secret-key"), text("Refused: the command line is visible to others."),
                                 text("key"));
    secretKey.setFlags(QCommandLineOption::HiddenFromHelp);
    parser.addOptions({
        {{text("o"), text("output")}, text("File that receives the result; '-' writes it to standard output."),
         text("OUTPUT")},
        {text("output-dir"), text("Directory that receives the results, named after their inputs."), text("DIR")},
        {text("to"), text("Format of the results (default: OUTPUT's suffix)."), text("FMT")},
        {text("from"), text("Format of standard input, given as INPUT '-'."), text("FMT")},
        {text("force"), text("Replace an existing OUTPUT (a symbolic link is written through to its target).")},
        {text("no-embed-images"),
         text("Send Markdown and HTML as they are, without the images they show from their own folder.")},
        {text("server"), text("Conversion service, e.g. https://convert.example.com:443 (default: a local zn-convd)."),
         text("URL")},
        {text("access-key"), text("Access key for --server."), text("KEY")},
        {text("secret-key-env"), text("Environment variable holding the secret key for --server."), text("VAR"),
         defaultSecretVariable},
        {text("secret-key-file"), text("File whose first line is the secret key for --server."), text("FILE")},
        {text("storage-type"), text("Where the service puts results; only \"ic\" downloads them."), text("TYPE"),
         text("ic")},
        {text("commit-suffix"), text("Suffix the service gives the conversion job."), text("TEXT"), text("zntransfer")},
        {text("dc-mode"), text("Job type: non-zero converts (\"dc\"), 0 makes a preview."), text("N"), text("1")},
        {text("dc-params"), text("Conversion parameters as a JSON object."), text("JSON")},
        {text("preview-format"), text("Format of a preview job."), text("FMT")},
        {text("passwords-file"), text("Document passwords, a line per INPUT: OPEN or OPEN<tab>EDIT."), text("FILE")},
        {text("cloud"), text("Convert a document the service holds in cloud storage instead of INPUT."),
         text("MD5:SIZE:TYPE")},
        {text("timeout"), text("Cancel the task when it has not ended after this long."), text("SECONDS")},
        {text("jobs"),
         text("Convert this many documents side by side, each in a task of its own (default: one per document, "
              "up to 4); 1 converts them all in one task."),
         text("N")},
        {{text("q"), text("quiet")}, text("Print nothing but errors.")},
        {text("json"), text("Print one JSON object per line for every event, for scripts.")},
        {{text("v"), text("verbose")},
         text("Print each request to the service (method, path, status, time) and the local service's line "
              "for each job; shown with --quiet too.")},
        {{text("h"), text("help")}, text("Show this help.")},
        {text("version"), text("Show the version.")},
        secretKey,
    });
    parser.addPositionalArgument(text("INPUT..."), text("Documents to convert; '-' reads standard input."));
}

// The service hands the format to converters as a word; anything else is a typing error.
bool isFormatName(const QString& format)
{
    static const QRegularExpression formatName(QStringLiteral("^[a-z0-9]{1,16}$"));
    return formatName.match(format).hasMatch();
}

} // namespace

ZnCliOptions::Parse ZnCliOptions::parse(const QStringList& arguments, QString* message)
{
    QCommandLineParser parser;
    parser.setApplicationDescription(text(
        "Converts documents through the transfer module. Without --server a zn-convd of its own, "
        "started for the run on 127.0.0.1, does the conversion."));
    addOptions(parser, secretKeyVariable);
    if (!parser.parse(arguments)) {
        *message = parser.errorText() + text(" (see --help)");
        return Parse::Invalid;
    }
    if (parser.isSet(text("help"))) {
        *message = parser.helpText();
        return Parse::Help;
    }
    if (parser.isSet(text("version")))
        return Parse::Version;
    *message = readValues(parser);
    return message->isEmpty() ? Parse::Run : Parse::Invalid;
}

QStringList ZnCliOptions::outputs() const
{
    if (!fetchesResults())
        return {};
    if (outputDirectory.isEmpty())
        return {output};
    QStringList paths;
    for (const QString& input : inputs)
        paths.append(QDir(outputDirectory).filePath(QFileInfo(input).completeBaseName() + QLatin1Char('.') + toFormat));
    return paths;
}

// Each reader returns the reason the line cannot be used, or nothing.
QString ZnCliOptions::readValues(const QCommandLineParser& parser)
{
    if (parser.isSet(text("secret-key")))
        return text("the secret key is never taken from the command line, where other users can read it: "
                    "use --secret-key-env VAR or --secret-key-file FILE");
    inputs = parser.positionalArguments();
    if (inputs.isEmpty() && !parser.isSet(text("cloud")))
        return text("give the documents to convert (see --help)");
    output = parser.value(text("output"));
    outputDirectory = parser.value(text("output-dir"));
    force = parser.isSet(text("force"));
    embedImages = !parser.isSet(text("no-embed-images"));
    quiet = parser.isSet(text("quiet"));
    json = parser.isSet(text("json"));
    verbose = parser.isSet(text("verbose"));
    QString reason = readTaskMembers(parser);
    // A directory has no suffix either: say what is really wrong before asking for a format.
    if (reason.isEmpty() && !output.isEmpty() && QFileInfo(output).isDir())
        reason = text("OUTPUT %1 is a directory: give --output-dir %1 to put the results into it").arg(output);
    if (reason.isEmpty())
        reason = readFormats(parser);
    if (reason.isEmpty())
        reason = readServer(parser);
    if (reason.isEmpty())
        reason = checkInputs();
    if (reason.isEmpty())
        reason = checkOutputs();
    return reason;
}

QString ZnCliOptions::readFormats(const QCommandLineParser& parser)
{
    fromFormat = parser.value(text("from")).toLower();
    if (parser.isSet(text("from")) && !isFormatName(fromFormat))
        return text("--from wants a format name such as md");
    if (parser.isSet(text("to")))
        toFormat = parser.value(text("to")).toLower();
    else if (!output.isEmpty() && output != standardStream)
        toFormat = QFileInfo(output).suffix().toLower();
    if (parser.isSet(text("to")) && toFormat.isEmpty())
        return text("--to needs a format, for example --to pdf");
    if (toFormat.isEmpty())
        return output.isEmpty() || output == standardStream
                   ? text("give the format of the results with --to FMT")
                   : text("OUTPUT %1 has no suffix to tell the format by: give --to FMT").arg(output);
    if (!isFormatName(toFormat))
        return text("--to wants a format name such as pdf, not \"%1\"").arg(toFormat.left(40));
    return QString();
}

QString ZnCliOptions::readTaskMembers(const QCommandLineParser& parser)
{
    storageType = parser.value(text("storage-type"));
    commitSuffix = parser.value(text("commit-suffix"));
    previewFormat = parser.value(text("preview-format"));
    bool ok = false;
    dcMode = parser.value(text("dc-mode")).toInt(&ok);
    if (!ok)
        return text("--dc-mode wants a whole number");
    if (parser.isSet(text("dc-params"))) {
        const QJsonDocument document = QJsonDocument::fromJson(parser.value(text("dc-params")).toUtf8());
        if (!document.isObject())
            return text("--dc-params wants a JSON object, for example '{\"quality\": 90}'");
        dcParams = document.object();
    }
    if (parser.isSet(text("cloud"))) {
        if (const QString reason = readCloud(parser.value(text("cloud"))); !reason.isEmpty())
            return reason;
    }
    if (parser.isSet(text("timeout"))) {
        if (const QString reason = readTimeout(parser.value(text("timeout"))); !reason.isEmpty())
            return reason;
    }
    if (const QString reason = readJobs(parser); !reason.isEmpty())
        return reason;
    if (parser.isSet(text("passwords-file")))
        return readPasswords(parser.value(text("passwords-file")));
    return QString();
}

QString ZnCliOptions::readJobs(const QCommandLineParser& parser)
{
    if (!parser.isSet(text("jobs"))) {
        jobs = qBound(1, static_cast<int>(inputs.size()), defaultJobs);
        return QString();
    }
    bool ok = false;
    jobs = parser.value(text("jobs")).toInt(&ok);
    if (!ok || jobs < 1 || jobs > maxJobs)
        return text("--jobs wants a whole number from 1 to %1").arg(maxJobs);
    return QString();
}

QString ZnCliOptions::readCloud(const QString& value)
{
    static const QRegularExpression pattern(QStringLiteral("^([0-9a-fA-F]{32}):(\\d{1,10}):([A-Za-z0-9]{1,16})$"));
    const QRegularExpressionMatch match = pattern.match(value);
    const qint64 size = match.captured(2).toLongLong();
    if (!match.hasMatch() || size > std::numeric_limits<qint32>::max())
        return text("--cloud wants MD5:SIZE:TYPE, for example 0123456789abcdef0123456789abcdef:5120:docx");
    cloud = true;
    cloudMd5 = match.captured(1).toLower();
    cloudSize = static_cast<qint32>(size);
    cloudType = match.captured(3).toLower();
    return QString();
}

QString ZnCliOptions::readTimeout(const QString& value)
{
    bool ok = false;
    const double seconds = value.toDouble(&ok);
    if (!ok || !(seconds > 0) || seconds * 1000 > std::numeric_limits<int>::max())
        return text("--timeout wants a number of seconds above 0, for example --timeout 300");
    timeoutMs = qMax(1, static_cast<int>(seconds * 1000));
    return QString();
}

QString ZnCliOptions::readPasswords(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return text("cannot read --passwords-file %1: %2").arg(path, file.errorString());
    QStringList lines = QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'));
    if (!lines.isEmpty() && lines.last().isEmpty())
        lines.removeLast();
    for (QString line : lines) {
        if (line.endsWith(QLatin1Char('\r')))
            line.chop(1);
        const int tab = line.indexOf(QLatin1Char('\t'));
        passwords.append(tab < 0 ? qMakePair(line, QString()) : qMakePair(line.left(tab), line.mid(tab + 1)));
    }
    return QString();
}

QString ZnCliOptions::checkInputs() const
{
    if (cloud && !inputs.isEmpty())
        return text("--cloud converts a document the service holds: give no INPUT");
    if (inputs.count(standardStream) > 1)
        return text("standard input ('-') can be read only once");
    if (inputs.contains(standardStream) && fromFormat.isEmpty())
        return text("give the format of standard input with --from FMT");
    if (!inputs.contains(standardStream) && !fromFormat.isEmpty())
        return text("--from names the format of standard input: give '-' as INPUT");
    if (!passwords.isEmpty() && passwords.size() != inputs.size())
        return text("--passwords-file has %1 lines for %2 documents: give one line per INPUT")
            .arg(passwords.size())
            .arg(inputs.size());
    return QString();
}

QString ZnCliOptions::checkOutputs() const
{
    if (!fetchesResults()) {
        if (!output.isEmpty() || !outputDirectory.isEmpty())
            return text("storage type \"%1\" leaves the results with the service: give no -o or --output-dir")
                .arg(storageType);
        return QString();
    }
    if (cloud)
        return text("a document in cloud storage is converted for the service to keep: give --storage-type "
                    "other than \"ic\"");
    if (output.isEmpty() == outputDirectory.isEmpty())
        return text("name the result with -o OUTPUT, or a directory for the results with --output-dir DIR");
    if (!output.isEmpty() && inputs.size() > 1)
        return text("-o names one result, but there are %1 documents: give --output-dir DIR").arg(inputs.size());
    if (!outputDirectory.isEmpty() && !QFileInfo(outputDirectory).isDir())
        return text("--output-dir %1 is no directory").arg(outputDirectory);
    if (!outputDirectory.isEmpty() && inputs.contains(standardStream))
        return text("standard input has no name to name its result after: give -o OUTPUT");
    const QStringList paths = outputs();
    QSet<QString> seen;
    for (const QString& path : paths) {
        const QString absolute = QFileInfo(path).absoluteFilePath();
        if (seen.contains(absolute))
            return text("two documents would both be converted into %1: convert them separately").arg(path);
        seen.insert(absolute);
    }
    return QString();
}

QString ZnCliOptions::readServer(const QCommandLineParser& parser)
{
    accessKey = parser.value(text("access-key"));
    secretKeyVariable = parser.value(text("secret-key-env"));
    secretKeyFile = parser.value(text("secret-key-file"));
    if (!parser.isSet(text("server")))
        return QString();
    const QUrl url(parser.value(text("server")), QUrl::StrictMode);
    if (!url.isValid() || url.host().isEmpty()
        || (url.scheme() != QLatin1String("http") && url.scheme() != QLatin1String("https")))
        return text("--server wants an http or https URL, for example http://127.0.0.1:8080");
    // Requests go to the service's own paths; a path in the URL would be silently lost.
    if (!url.path().isEmpty() && url.path() != QLatin1String("/"))
        return text("--server takes a URL without a path");
    if (accessKey.isEmpty())
        return text("--server needs --access-key");
    if (parser.isSet(text("secret-key-env")) && parser.isSet(text("secret-key-file")))
        return text("give the secret key by --secret-key-env or by --secret-key-file, not both");
    if (secretKeyVariable.isEmpty() && secretKeyFile.isEmpty())
        return text("--secret-key-env needs the name of an environment variable");
    server = url;
    return QString();
}
