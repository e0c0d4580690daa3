/*
 * Turns the arguments, together with the values ZnOptionValues gathers, into the checked settings
 * of one run, or into a sentence saying why they cannot be used. parse() registers the option
 * table with Qt's parser, settles the requests that only print something, and then lets
 * readValues() fill the members. The readers and checks there run in a fixed order, because later
 * ones use members that earlier ones set: formats before inputs and outputs, for example. Each
 * returns an empty string for success, and the first reason found is the one reported.
 */
#include "ZnCliOptions.h"

#include "ZnCliOptionTable.h"
#include "ZnMisspeltVariables.h"
#include "ZnModuleEnvironment.h"
#include "ZnOptionValues.h"
#include "ZnOutputDirectory.h"
#include "ZnOutputFormat.h"
#include "ZnProgressReport.h"

#include <QCommandLineParser>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QRegularExpression>
#include <QSet>

#include <cstdio>
#include <limits>

namespace {

QString text(const char* latin1)
{
    return QString::fromLatin1(latin1);
}

// Copies the table into Qt's parser in table order, which is the order helpText() prints.
void addOptions(QCommandLineParser& parser)
{
    for (const ZnCliOption& option : ZnCliOptionTable::all()) {
        QStringList names{option.name};
        // Qt does not accept an empty option name, so a short name is added only where the row has
        // one; it goes first so that help reads "-o, --output".
        if (!option.shortName.isEmpty())
            names.prepend(option.shortName);
        // An empty value name makes Qt treat the option as a flag, the same rule as
        // ZnCliOption::isFlag(). The default is what parser.value() returns for an option not
        // given, while isSet() stays false.
        QCommandLineOption parserOption(names, option.help, option.valueName, option.defaultValue);
        // Hiding affects the help text only; the option is still parsed, and readValues() depends
        // on that to refuse --secret-key.
        if (option.isHidden())
            parserOption.setFlags(QCommandLineOption::HiddenFromHelp);
        parser.addOption(parserOption);
    }
    // This only describes the inputs in the help. Qt does not enforce their number; readValues()
    // and checkInputs() do.
    parser.addPositionalArgument(text("INPUT..."), text("Documents to convert; '-' reads standard input."));
}

// The service hands the format to converters as a word; anything else is a typing error.
bool isFormatName(const QString& format)
{
    // Capitals do not match, so callers lower the text first: "PDF" fails where "pdf" passes. An
    // empty string fails as well.
    static const QRegularExpression formatName(QStringLiteral("^[a-z0-9]{1,16}$"));
    return formatName.match(format).hasMatch();
}

} // namespace

// For Help the message is the help text, for Invalid the reason; Version and ListFormats leave it
// untouched, and Run leaves it empty.
ZnCliOptions::Parse ZnCliOptions::parse(const QStringList& arguments, QString* message)
{
    QCommandLineParser parser;
    parser.setApplicationDescription(text(
        "Converts documents through the transfer module. Without --server a zn-convd of its own, "
        "started for the run on 127.0.0.1, does the conversion."));
    addOptions(parser);
    // Has to come before parser.parse(): when that fails, json and output already hold what the
    // error report needs.
    scanForReporting(arguments);
    // parse() hands errors back, where Qt's process() would print them and end the program itself.
    if (!parser.parse(arguments)) {
        *message = parser.errorText() + text(" (see --help)");
        return Parse::Invalid;
    }
    // These three are answered before values.read(), so a setting or config file that cannot be
    // used does not keep the user from the help. When several are given, help wins over version,
    // and version over list-formats.
    if (parser.isSet(text("help"))) {
        *message = parser.helpText();
        return Parse::Help;
    }
    if (parser.isSet(text("version")))
        return Parse::Version;
    if (parser.isSet(text("list-formats")))
        return Parse::ListFormats;
    ZnOptionValues values;
    if (!values.read(parser, message))
        return Parse::Invalid;
    *message = readValues(parser, values);
    return message->isEmpty() ? Parse::Run : Parse::Invalid;
}

// A line that cannot be parsed is still reported as it asks: --json and -o - are looked for
// by hand, as far as the options go.
void ZnCliOptions::scanForReporting(const QStringList& arguments)
{
    bool jsonFlag = false;
    // Both halves are needed: the variable must be readable as a flag and the flag must be true.
    json = ZnOptionValues::readFlag(qEnvironmentVariable("ZNTRANSFER_JSON"), &jsonFlag) && jsonFlag;
    // Starts at 1 to pass over the program's name and stops at "--", after which everything is an
    // input. For "zntransfer --json -o - --nosuch" the parser fails, but json is true and output
    // is "-". When the line does parse, readValues() replaces both with the properly read values.
    for (int i = 1; i < arguments.size() && arguments.at(i) != QLatin1String("--"); ++i) {
        const QString& argument = arguments.at(i);
        if (argument == QLatin1String("--json"))
            json = true;
        // An -o at the very end has no value to take, hence the bound on i + 1.
        if ((argument == QLatin1String("-o") || argument == QLatin1String("--output")) && i + 1 < arguments.size())
            output = arguments.at(i + 1);
        if (argument == QLatin1String("-o-") || argument == QLatin1String("--output=-"))
            output = standardStream;
    }
}

// --from wins over the name for every input. Otherwise the last suffix counts: "Report.DOCX" gives
// "docx", and a name without a suffix gives an empty string.
QString ZnCliOptions::inputType(const QString& input) const
{
    return fromFormat.isEmpty() ? QFileInfo(input).suffix().toLower() : fromFormat;
}

// With an output directory there is one path per input, in the order of the inputs; otherwise the
// list holds output alone, which may be "-". The paths use toFormat, so readFormats() must have
// run.
QStringList ZnCliOptions::outputs() const
{
    if (!fetchesResults())
        return {};
    if (outputDirectory.isEmpty())
        return {output};
    QStringList paths;
    // completeBaseName() drops only the last suffix, so with --to pdf v1.2.md becomes v1.2.pdf.
    // baseName() would cut at the first dot and make v1.pdf of both v1.2.md and v1.3.md.
    for (const QString& input : inputs)
        paths.append(QDir(outputDirectory).filePath(QFileInfo(input).completeBaseName() + QLatin1Char('.') + toFormat));
    return paths;
}

// Each reader returns the reason the options cannot be used, or nothing.
QString ZnCliOptions::readValues(const QCommandLineParser& parser, const ZnOptionValues& values)
{
    // Asked of the parser itself and before everything else, so the refusal does not depend on the
    // other options.
    if (parser.isSet(text("secret-key")))
        return text("the secret key is never taken from the command line, where other users can read it: "
                    "use --secret-key-env VAR or --secret-key-file FILE");
    if (const QString reason = ZnModuleEnvironment::fault(); !reason.isEmpty())
        return reason;
    // Set before readTaskMembers(), because readJobs() derives its default from the number of
    // inputs.
    inputs = parser.positionalArguments();
    output = values.value(text("output"));
    outputDirectory = values.value(text("output-dir"));
    force = values.flag(text("force"));
    keepGoing = values.flag(text("keep-going"));
    skipExisting = values.flag(text("skip-existing"));
    embedImages = !values.flag(text("no-embed-images"));
    quiet = values.flag(text("quiet"));
    json = values.flag(text("json"));
    if (inputs.isEmpty() && !values.isSet(text("cloud")))
        return text("give the documents to convert (see --help)");
    verbose = values.flag(text("verbose"));
    // Comes before the checks below, which use the cloud flag, the passwords and the storage type
    // it reads.
    QString reason = readTaskMembers(values);
    // A directory has no suffix either: say what is really wrong before asking for a format.
    if (reason.isEmpty() && !output.isEmpty() && QFileInfo(output).isDir())
        reason = text("OUTPUT %1 is a directory: give --output-dir %1 to put the results into it").arg(output);
    // From here each step runs only if no reason has been found, so it may rely on the members of
    // the steps before it. readFormats() comes first because checkInputs() needs fromFormat and
    // checkOutputs() needs toFormat.
    if (reason.isEmpty())
        reason = readFormats(values);
    if (reason.isEmpty())
        reason = readServer(values);
    if (reason.isEmpty())
        reason = checkInputs();
    if (reason.isEmpty())
        reason = checkOutputs(values);
    // Stands after readServer(), which sets the variable name passed here, and is also reached
    // when a step has given a reason.
    warnings = ZnMisspeltVariables::warnings(secretKeyVariable);
    return reason;
}

// The result format is --to, else the suffix of OUTPUT: "-o result.PDF" gives "pdf". Standard
// output and an output directory have no suffix to go by, so both need --to.
QString ZnCliOptions::readFormats(const ZnOptionValues& values)
{
    fromFormat = values.value(text("from")).toLower();
    // Without --from an empty fromFormat is fine and inputType() goes by the names; an option
    // given with an empty value is a fault.
    if (values.isSet(text("from")) && !isFormatName(fromFormat))
        return values.fault(text("from"), text("a format name such as md"));
    // Asks whether --to was set, not whether it has text, so an empty --to gets its own message
    // instead of silently falling back to the suffix.
    if (values.isSet(text("to")))
        toFormat = values.value(text("to")).toLower();
    else if (!output.isEmpty() && output != standardStream)
        toFormat = QFileInfo(output).suffix().toLower();
    if (values.isSet(text("to")) && toFormat.isEmpty())
        return text("--to needs a format, for example --to pdf");
    if (toFormat.isEmpty())
        return output.isEmpty() || output == standardStream
                   ? text("give the format of the results with --to FMT")
                   : text("OUTPUT %1 has no suffix to tell the format by: give --to FMT").arg(output);
    // The message names the place the format came from: for "-o result.pdf~" the suffix "pdf~" is
    // at fault, not an option the user never gave.
    if (!isFormatName(toFormat))
        return values.isSet(text("to")) ? values.fault(text("to"), text("a format name such as pdf"))
                                        : text("OUTPUT %1 has a suffix that is no format name: give --to FMT").arg(output);
    return QString();
}

QString ZnCliOptions::readTaskMembers(const ZnOptionValues& values)
{
    storageType = values.value(text("storage-type"));
    commitSuffix = values.value(text("commit-suffix"));
    previewFormat = values.value(text("preview-format"));
    bool ok = false;
    // toInt() returns 0 for text that is no number, and 0 is a valid mode that asks for a preview.
    // Only ok tells a typing error from that choice.
    dcMode = values.value(text("dc-mode")).toInt(&ok);
    if (!ok)
        return values.fault(text("dc-mode"), text("a whole number"));
    if (values.isSet(text("dc-params"))) {
        const QJsonDocument document = QJsonDocument::fromJson(values.value(text("dc-params")).toUtf8());
        // Covers both text that is not JSON and JSON of another kind: "[90]" parses, but is an
        // array.
        if (!document.isObject())
            return values.fault(text("dc-params"), text("a JSON object"), text("'{\"quality\": 90}'"));
        dcParams = document.object();
    }
    if (values.isSet(text("cloud"))) {
        if (const QString reason = readCloud(values); !reason.isEmpty())
            return reason;
    }
    if (values.isSet(text("timeout"))) {
        if (const QString reason = readTimeout(values); !reason.isEmpty())
            return reason;
    }
    // Called whether or not --jobs was given, since it also computes the default.
    if (const QString reason = readJobs(values); !reason.isEmpty())
        return reason;
    if (values.isSet(text("passwords-file")))
        return readPasswords(values.value(text("passwords-file")));
    return QString();
}

QString ZnCliOptions::readJobs(const ZnOptionValues& values)
{
    if (!values.isSet(text("jobs"))) {
        // One job per document between 1 and defaultJobs. With --cloud there are no inputs, and
        // the lower bound turns that 0 into 1.
        jobs = qBound(1, static_cast<int>(inputs.size()), defaultJobs);
        return QString();
    }
    bool ok = false;
    jobs = values.value(text("jobs")).toInt(&ok);
    if (!ok || jobs < 1 || jobs > maxJobs)
        return values.fault(text("jobs"), text("a whole number from 1 to %1").arg(maxJobs));
    return QString();
}

QString ZnCliOptions::readCloud(const ZnOptionValues& values)
{
    // At most ten digits keep the size well within the qint64 it is converted to, so the range
    // test after it works on the true number: 9999999999 fits the pattern but is above 2147483647
    // and is refused. Without a match the captures are empty and the size is 0, which is why
    // hasMatch() is tested as well.
    static const QRegularExpression pattern(QStringLiteral("^([0-9a-fA-F]{32}):(\\d{1,10}):([A-Za-z0-9]{1,16})$"));
    const QRegularExpressionMatch match = pattern.match(values.value(text("cloud")));
    const qint64 size = match.captured(2).toLongLong();
    if (!match.hasMatch() || size > std::numeric_limits<qint32>::max())
        return values.fault(text("cloud"), text("MD5:SIZE:TYPE"), text("0123456789abcdef0123456789abcdef:5120:docx"));
    // Members are set only after the whole value has passed. The hash and the type are lowered, so
    // "DOCX" is kept as "docx".
    cloud = true;
    cloudMd5 = match.captured(1).toLower();
    cloudSize = static_cast<qint32>(size);
    cloudType = match.captured(3).toLower();
    return QString();
}

QString ZnCliOptions::readTimeout(const ZnOptionValues& values)
{
    bool ok = false;
    const double seconds = values.value(text("timeout")).toDouble(&ok);
    if (!ok || !(seconds > 0) || seconds * 1000 > std::numeric_limits<int>::max())
        return values.fault(text("timeout"), text("a number of seconds above 0"), text("300"));
    // 0.5 becomes 500. A positive value under a millisecond, such as 0.0004, would be cut to 0, so
    // it is raised to 1.
    timeoutMs = qMax(1, static_cast<int>(seconds * 1000));
    return QString();
}

// Fills one pair per line, matched to the inputs by position. Nothing is trimmed: spaces belong to
// the password, and an empty line in the middle keeps its place as an empty pair.
QString ZnCliOptions::readPasswords(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return text("cannot read --passwords-file %1: %2").arg(path, file.errorString());
    QStringList lines = QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'));
    // A closing line break leaves one empty piece after split(): "a\nb\n" gives "a", "b" and "".
    // Only that piece is removed, so the count is 2. An empty file ends with no passwords, which
    // checkInputs() treats like no file.
    if (!lines.isEmpty() && lines.last().isEmpty())
        lines.removeLast();
    // Taken by value because chop() alters the line; it removes the carriage return of a file with
    // Windows line ends, which would otherwise become part of the password.
    for (QString line : lines) {
        if (line.endsWith(QLatin1Char('\r')))
            line.chop(1);
        // Only the first tab separates, so any further one belongs to the second password. A line
        // without a tab gets an empty second password.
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
    // Passwords are paired with inputs by position, so a different count would give some document
    // the wrong one. An empty list means none are needed.
    if (!passwords.isEmpty() && passwords.size() != inputs.size())
        return text("--passwords-file has %1 lines for %2 documents: give one line per INPUT")
            .arg(passwords.size())
            .arg(inputs.size());
    return QString();
}

// Runs last, when formats, inputs and storage type are known. Results that stay with the service
// are settled first, since the rules below concern only results written here.
QString ZnCliOptions::checkOutputs(const ZnOptionValues& values) const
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
    // The two sides are equal when neither is given or when both are, so one test refuses both
    // cases.
    if (output.isEmpty() == outputDirectory.isEmpty())
        return text("name the result with -o OUTPUT, or a directory for the results with --output-dir DIR");
    if (!output.isEmpty() && inputs.size() > 1)
        return text("-o names one result, but there are %1 documents: give --output-dir DIR").arg(inputs.size());
    if (force && skipExisting)
        return text("give --force to replace outputs that exist or --skip-existing to keep them, not both");
    if (!outputDirectory.isEmpty()) {
        if (const QString reason = ZnOutputDirectory::unusableReason(outputDirectory); !reason.isEmpty())
            return text("cannot use %1 %2: %3").arg(values.origin(text("output-dir")), outputDirectory, reason);
    }
    // Without this test "-" would be taken for a file name and give a result called "-.pdf".
    if (!outputDirectory.isEmpty() && inputs.contains(standardStream))
        return text("standard input has no name to name its result after: give -o OUTPUT");
    // Bytes of a binary format would be taken by the terminal as its own commands.
    if (writesStandardOutput() && !force && !ZnOutputFormat::isText(toFormat) && ZnProgressReport::isTerminal(stdout))
        return text("refusing to write binary %1 to a terminal; redirect it or use --force").arg(toFormat);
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

QString ZnCliOptions::readServer(const ZnOptionValues& values)
{
    // These three are read even without --server, because readValues() passes secretKeyVariable on
    // afterwards; the checks apply only when a server is named.
    accessKey = values.value(text("access-key"));
    secretKeyVariable = values.value(text("secret-key-env"));
    secretKeyFile = values.value(text("secret-key-file"));
    if (!values.isSet(text("server")))
        return QString();
    // StrictMode makes a malformed URL invalid, where the default mode would try to repair it. A
    // bare "localhost:8080" is valid but has localhost as its scheme and no host, so the next test
    // refuses it.
    const QUrl url(values.value(text("server")), QUrl::StrictMode);
    if (!url.isValid() || url.host().isEmpty()
        || (url.scheme() != QLatin1String("http") && url.scheme() != QLatin1String("https")))
        return values.fault(text("server"), text("an http or https URL"), text("http://127.0.0.1:8080"));
    // Requests go to the service's own paths; a path in the URL would be silently lost.
    if (!url.path().isEmpty() && url.path() != QLatin1String("/"))
        return values.fault(text("server"), text("a URL without a path"));
    if (accessKey.isEmpty())
        return text("--server needs --access-key");
    // The variable's name has a default and is seldom empty, so the test asks what was set rather
    // than what has text.
    if (values.isSet(text("secret-key-env")) && values.isSet(text("secret-key-file")))
        return text("give the secret key by --secret-key-env or by --secret-key-file, not both");
    if (secretKeyVariable.isEmpty() && secretKeyFile.isEmpty())
        return text("--secret-key-env needs the name of an environment variable");
    // Only checks that the variable has a value, with unset and empty treated alike; the key
    // itself is not stored here. When a file is named, the variable is not looked at.
    if (secretKeyFile.isEmpty() && qEnvironmentVariableIsEmpty(qPrintable(secretKeyVariable)))
        return text("the environment variable %1 holds no secret key").arg(secretKeyVariable);
    // Assigned last, so server is set only once the URL, the access key and the source of the
    // secret key have passed.
    server = url;
    return QString();
}
