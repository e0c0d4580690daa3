// zn-convd: a local conversion service speaking API v5, for hosts of the transfer module
// and for testing them. It serves until SIGINT or SIGTERM.

#include "ZnConversionService.h"
#include "ZnConversionWorker.h"
#include "ZnInterruptWatcher.h"
#include "ZnOfficeConversion.h"
#include "ZnSandbox.h"
#include "ZnServiceApplication.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QRegularExpression>

#if !defined(Q_OS_WIN)
#include <sys/resource.h>
#endif

#include <climits>
#include <cstdio>
#include <functional>
#include <limits>
#include <optional>

namespace {

// Read when --secret-key is absent, and taken out of the environment in either case.
const char* const secretVariable = "ZNCONVD_SECRET_KEY";

// Declares every option that main() and the functions below ask for. An option with a value name
// takes an argument; one without is a plain flag, tested with isSet().
void addOptions(QCommandLineParser& parser)
{
    // The settings' own initial values become the options' default texts, so the help shows them
    // and parser.value() returns a usable number for a limit nobody gave.
    const ZnServiceSettings defaults;
    parser.setApplicationDescription(QStringLiteral(
        "Local conversion service (API v5). The secret key may also come from the environment "
        "variable ZNCONVD_SECRET_KEY, which keeps it out of the process list."));
    // Qt's own help option would also offer --help-all, for options this program has not.
    parser.addOption({{QStringLiteral("h"), QStringLiteral("help")}, QStringLiteral("Displays this help.")});
    parser.addVersionOption();
    // Each option named in the table of readLimits() needs a default here: without one its value
    // would be an empty text, which parseCount() rejects, and the service would not start unless
    // the option was given.
    parser.addOptions({
        {QStringLiteral("listen"), QStringLiteral("Address and port to serve on; port 0 picks a free one."),
         QStringLiteral("addr:port"), QStringLiteral("127.0.0.1:0")},
        {QStringLiteral("access-key"), QStringLiteral("Access key clients sign with."), QStringLiteral("key")},
        {QStringLiteral("secret-key"), QStringLiteral("Secret key clients sign with."), QStringLiteral("key")},
        {QStringLiteral("block-size"), QStringLiteral("Bytes asked for per upload block."), QStringLiteral("bytes"),
         QString::number(ZnServiceSettings().blockSize)},
        {QStringLiteral("tls-cert"), QStringLiteral("PEM certificate: serve HTTPS."), QStringLiteral("file")},
        {QStringLiteral("tls-key"), QStringLiteral("PEM key of the certificate."), QStringLiteral("file")},
        {QStringLiteral("office-program"), QStringLiteral("Office suite for office formats (default: from PATH)."),
         QStringLiteral("path")},
        {QStringLiteral("office-timeout"), QStringLiteral("Seconds an office conversion may take."),
         QStringLiteral("seconds"), QString::number(ZnServiceSettings().officeTimeoutSeconds)},
        {QStringLiteral("conversion-threads"), QStringLiteral("Conversions that run side by side."),
         QStringLiteral("count"), QString::number(defaults.conversionThreads)},
        {QStringLiteral("office-memory"), QStringLiteral("Bytes of address space the office suite may take."),
         QStringLiteral("bytes"), QString::number(defaults.officeMemoryBytes)},
        {QStringLiteral("builtin-timeout"), QStringLiteral("Seconds one of the service's own conversions may take."),
         QStringLiteral("seconds"), QString::number(defaults.builtInTimeoutSeconds)},
        {QStringLiteral("builtin-memory"),
         QStringLiteral("Bytes of address space one of the service's own conversions may take."),
         QStringLiteral("bytes"), QString::number(defaults.builtInMemoryBytes)},
        {QStringLiteral("unsafe-no-sandbox"),
         QStringLiteral("Convert without the sandbox, letting documents read the service's files and reach "
                        "its network; needed for office formats where the host allows no sandbox.")},
        {QStringLiteral("sandbox-where-available"),
         QStringLiteral("Convert in the sandbox where the host allows one, and without it, with a warning, where "
                        "it does not: for a service of one user's own documents.")},
        {QStringLiteral("cloud-dir"), QStringLiteral("Directory of documents named <md5>.<type> held as cloud storage."),
         QStringLiteral("dir")},
        {QStringLiteral("store-capacity"), QStringLiteral("Bytes that uploads, documents and results may take together."),
         QStringLiteral("bytes"), QString::number(defaults.storeCapacity)},
        {QStringLiteral("max-output"), QStringLiteral("Bytes one result may take at most (and 20 times its input)."),
         QStringLiteral("bytes"), QString::number(defaults.maxOutputBytes)},
        {QStringLiteral("max-open-uploads"), QStringLiteral("Uploads that may be open at once."), QStringLiteral("count"),
         QString::number(defaults.maxOpenUploads)},
        {QStringLiteral("upload-idle-ms"), QStringLiteral("An upload without a block for this long is dropped."),
         QStringLiteral("ms"), QString::number(defaults.uploadIdleMs)},
        {QStringLiteral("lifetime-ms"),
         QStringLiteral("Jobs and results are removed this long after they end or were last downloaded; "
                        "documents this long after their last use."),
         QStringLiteral("ms"), QString::number(defaults.lifetimeMs)},
        {QStringLiteral("query-hold-ms"), QStringLiteral("How long a query for a running job waits for its end."),
         QStringLiteral("ms"), QString::number(defaults.queryHoldMs)},
        {QStringLiteral("max-connections"), QStringLiteral("Connections the service holds at once."),
         QStringLiteral("count"), QString::number(defaults.maxConnections)},
        {QStringLiteral("max-connections-per-address"), QStringLiteral("Connections one client address may hold."),
         QStringLiteral("count"), QString::number(defaults.maxConnectionsPerAddress)},
        {QStringLiteral("keep-alive"),
         QStringLiteral("Seconds an idle connection is kept open (inside a request: at least 5)."),
         QStringLiteral("seconds"), QString::number(defaults.keepAliveSeconds)},
        {QStringLiteral("header-timeout-ms"),
         QStringLiteral("A request's head must have arrived this long after the connection began to wait for it."),
         QStringLiteral("ms"), QString::number(defaults.headerTimeoutMs)},
        {QStringLiteral("max-held-queries"),
         QStringLiteral("Queries held at once until their job ends; any more are answered at once."),
         QStringLiteral("count"), QString::number(defaults.maxHeldQueries)},
        {QStringLiteral("address-store-share"),
         QStringLiteral("Percent of the store that one client address may hold."), QStringLiteral("percent"),
         QString::number(defaults.addressStoreSharePercent)},
        {QStringLiteral("address-upload-share"),
         QStringLiteral("Percent of the open uploads that one client address may hold (at least one)."),
         QStringLiteral("percent"), QString::number(defaults.addressUploadSharePercent)},
        {QStringLiteral("max-jobs"), QStringLiteral("Conversion jobs that may run or wait to run at once."),
         QStringLiteral("count"), QString::number(defaults.maxRunningJobs)},
        {QStringLiteral("fault"),
         QStringLiteral("Inject a fault, for testing clients: kind:nth:what. kind: upload, block, end, "
                        "abort, cloud, commit, query, download or cancel; nth: which request of the kind, "
                        "0 for every one; what: status=<code> (status=<code>,retry-after=<seconds> adds that "
                        "header), delay=<ms>, drop, cut, hangup (carried out, then the connection ends before "
                        "any byte of the reply), malformed, empty, norange or slowwrite=<ms> (a block's write to "
                        "the service's file takes that much longer). May be repeated."),
         QStringLiteral("fault")},
    });
}

// False for an empty text, for "abc", for "0", for "-5" and for a number too large for 64 bits.
// The value is written even then, so the caller has to look at the result first.
bool parseCount(const QString& text, qint64* value)
{
    bool ok = false;
    *value = text.toLongLong(&ok);
    return ok && *value > 0;
}

// The limits, each a positive number; the first that is not names itself in the error.
bool readLimits(const QCommandLineParser& parser, ZnServiceSettings* settings, QString* error)
{
    // One row of the table below: an option, its ceiling and where its value goes.
    struct Limit
    {
        // Without the leading dashes; the error text adds them.
        const char* option;
        // Inclusive: a value equal to it is accepted.
        qint64 maximum;
        // Called only with a value from 1 to the maximum, so a setter may narrow it without
        // checking again.
        std::function<void(qint64)> set;
    };
    // A setter that casts to int needs a maximum of at most INT_MAX, or a large value would be cut
    // silently; the qint64 settings can take the whole range. The times have ceilings in the unit
    // of their option: 60 * 1000 ms is one minute for query-hold-ms, 10 * 60 * 1000 ms is ten
    // minutes for header-timeout-ms, and 24 * 3600 s is one day for builtin-timeout.
    const Limit limits[] = {
        {"store-capacity", std::numeric_limits<qint64>::max(), [settings](qint64 v) { settings->storeCapacity = v; }},
        {"max-output", std::numeric_limits<qint64>::max(), [settings](qint64 v) { settings->maxOutputBytes = v; }},
        {"max-open-uploads", 1 << 20, [settings](qint64 v) { settings->maxOpenUploads = int(v); }},
        {"upload-idle-ms", INT_MAX, [settings](qint64 v) { settings->uploadIdleMs = int(v); }},
        {"lifetime-ms", INT_MAX, [settings](qint64 v) { settings->lifetimeMs = int(v); }},
        {"query-hold-ms", 60 * 1000, [settings](qint64 v) { settings->queryHoldMs = int(v); }},
        {"max-connections", 1 << 20, [settings](qint64 v) { settings->maxConnections = int(v); }},
        {"max-connections-per-address", 1 << 20, [settings](qint64 v) { settings->maxConnectionsPerAddress = int(v); }},
        {"keep-alive", 3600, [settings](qint64 v) { settings->keepAliveSeconds = int(v); }},
        {"conversion-threads", 256, [settings](qint64 v) { settings->conversionThreads = int(v); }},
        {"office-memory", std::numeric_limits<qint64>::max(), [settings](qint64 v) { settings->officeMemoryBytes = v; }},
        {"builtin-timeout", 24 * 3600, [settings](qint64 v) { settings->builtInTimeoutSeconds = int(v); }},
        {"builtin-memory", std::numeric_limits<qint64>::max(), [settings](qint64 v) { settings->builtInMemoryBytes = v; }},
        {"header-timeout-ms", 10 * 60 * 1000, [settings](qint64 v) { settings->headerTimeoutMs = int(v); }},
        {"max-held-queries", 1 << 20, [settings](qint64 v) { settings->maxHeldQueries = int(v); }},
        {"address-store-share", 100, [settings](qint64 v) { settings->addressStoreSharePercent = int(v); }},
        {"address-upload-share", 100, [settings](qint64 v) { settings->addressUploadSharePercent = int(v); }},
        {"max-jobs", 1 << 20, [settings](qint64 v) { settings->maxRunningJobs = int(v); }},
    };
    // Rows are applied in order and the first bad one ends the loop, so after a failure the
    // settings are partly filled and must not be used.
    for (const Limit& limit : limits) {
        qint64 value = 0;
        // With --keep-alive 4000 the parse succeeds but 4000 > 3600, and the error reads
        // "--keep-alive wants a positive number up to 3600".
        if (!parseCount(parser.value(QLatin1String(limit.option)), &value) || value > limit.maximum) {
            *error = QStringLiteral("--%1 wants a positive number up to %2")
                         .arg(QLatin1String(limit.option))
                         .arg(limit.maximum);
            return false;
        }
        limit.set(value);
    }
    return true;
}

// Splits addr:port and leaves the settings untouched when the text does not fit. Only the form and
// the port's range are checked here, not whether the address exists.
bool parseListen(const QString& text, ZnServiceSettings* settings)
{
    // The brackets of an IPv6 address are optional and not captured: "[::1]:8080" gives "::1" and
    // "8080". The end anchor makes the last colon the separator, so "::1:8080" is split the same
    // way.
    static const QRegularExpression pattern(QStringLiteral("^\\[?([^\\[\\]]+?)\\]?:(\\d{1,5})$"));
    const QRegularExpressionMatch match = pattern.match(text);
    // Five digits reach 99999, so the range is checked before the cast to quint16, which would
    // turn 65536 into 0. Port 0 itself passes, as the option's help promises.
    if (!match.hasMatch() || match.captured(2).toInt() > 65535)
        return false;
    settings->listenAddress = match.captured(1);
    settings->port = static_cast<quint16>(match.captured(2).toInt());
    return true;
}

// The int counterpart of parseCount(): toInt() fails above 2147483647, so a block size of
// 2147483648 is refused instead of wrapping.
bool parsePositive(const QString& text, int* value)
{
    bool ok = false;
    *value = text.toInt(&ok);
    return ok && *value > 0;
}

// Fills the settings from the command line; false, with the reason, when they are unusable.
bool readSettings(const QCommandLineParser& parser, ZnServiceSettings* settings, QString* error)
{
    // Empty when not given; the chain below turns that into an error.
    settings->accessKey = parser.value(QStringLiteral("access-key"));
    // Decided by whether the option was given, not by its text: an empty --secret-key does not
    // fall back to the environment. The variable is copied into the settings before it is unset.
    settings->secretKey = parser.isSet(QStringLiteral("secret-key"))
                              ? parser.value(QStringLiteral("secret-key"))
                              : QString::fromLocal8Bit(qgetenv(secretVariable));
    // Office suites run as child processes; they have no business with the secret.
    qunsetenv(secretVariable);
    settings->tlsCertificateFile = parser.value(QStringLiteral("tls-cert"));
    settings->tlsKeyFile = parser.value(QStringLiteral("tls-key"));
    settings->officeProgram = parser.value(QStringLiteral("office-program"));
    settings->cloudDirectory = parser.value(QStringLiteral("cloud-dir"));
    // With both flags given the second test overwrites the first, so Never wins; with neither, the
    // default of the settings stays.
    if (parser.isSet(QStringLiteral("sandbox-where-available")))
        settings->sandbox = ZnServiceSettings::Sandbox::WhereAvailable;
    if (parser.isSet(QStringLiteral("unsafe-no-sandbox")))
        settings->sandbox = ZnServiceSettings::Sandbox::Never;
    // The service's own executable also serves as the worker: main() tells the two kinds of call
    // apart before anything else. The path can be asked for only once the application object
    // exists.
    settings->workerProgram = QCoreApplication::applicationFilePath();
    settings->logToStderr = true;
    // Only the first problem is reported, since each branch is tried when the ones before it found
    // nothing wrong. The limits come last, and readLimits() writes its own error.
    if (!parseListen(parser.value(QStringLiteral("listen")), settings))
        *error = QStringLiteral("--listen wants addr:port, for example 127.0.0.1:8080");
    else if (!parsePositive(parser.value(QStringLiteral("block-size")), &settings->blockSize))
        *error = QStringLiteral("--block-size wants a positive number of bytes below 2 GiB");
    else if (!parsePositive(parser.value(QStringLiteral("office-timeout")), &settings->officeTimeoutSeconds))
        *error = QStringLiteral("--office-timeout wants a positive number of seconds");
    else if (settings->accessKey.isEmpty())
        *error = QStringLiteral("an access key is needed (--access-key)");
    else if (settings->secretKey.isEmpty())
        *error = QStringLiteral("a secret key is needed (--secret-key or %1)").arg(QLatin1String(secretVariable));
    else
        readLimits(parser, settings, error);
    // The error text decides the result, which is why the return value of readLimits() is not
    // looked at. The caller must pass in an empty string, or good settings would count as failed.
    return error->isEmpty();
}

// Said once at start, so that whoever runs the service knows before a client finds out.
void reportMissingSandbox(const ZnServiceSettings& settings)
{
    // The order matters: with Never chosen the warning is due whatever the host offers, so the
    // host is not asked. After that an available sandbox needs no message, and the last two
    // branches differ in what follows from its absence.
    if (settings.sandbox == ZnServiceSettings::Sandbox::Never)
        std::fprintf(stderr, "zn-convd: warning: conversions run without a sandbox (--unsafe-no-sandbox)\n");
    else if (ZnSandbox::host().available())
        return;
    else if (settings.sandbox == ZnServiceSettings::Sandbox::WhereAvailable)
        std::fprintf(stderr, "zn-convd: warning: conversions run without a sandbox here (%s)\n",
                     qUtf8Printable(ZnSandbox::host().unavailableReason()));
    else
        std::fprintf(stderr, "zn-convd: no sandbox for conversions here (%s); office formats are refused\n",
                     qUtf8Printable(ZnSandbox::host().unavailableReason()));
}

// Warns but does not stop the start, since other formats do not need the suite. An empty setting
// means none was named, so nothing is said about it.
void reportMissingOfficeProgram(const ZnServiceSettings& settings)
{
    if (!settings.officeProgram.isEmpty() && !ZnOfficeConversion(settings).available())
        std::fprintf(stderr, "zn-convd: warning: --office-program %s is no program here; office formats fail\n",
                     qUtf8Printable(settings.officeProgram));
}

// Each connection is a file descriptor: the service may use as many as its hard limit allows.
void allowManyConnections()
{
#if !defined(Q_OS_WIN)
    // The soft limit is the one in force, and a process may raise it up to the hard limit without
    // privileges.
    rlimit limit{};
    // A failure of either call is ignored: the service then runs with the limit it has.
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
#endif
}

// Returns the exit status, so that main() can report and leave in one statement.
int fail(const QString& message)
{
    // Errors go to stderr, so a program that reads the address from stdout does not take one for
    // it.
    std::fprintf(stderr, "zn-convd: %s\n", qUtf8Printable(message));
    return 1;
}

} // namespace

// Runs as a conversion's worker or as the service. The service's steps go from settings to
// warnings, faults, start and event loop; whatever fails before the loop ends the program with
// status 1, and a stop by signal ends it with 0.
int main(int argc, char** argv)
{
    // Has to come first: the worker is this same executable, and must not go through the service's
    // options, which demand keys.
    if (ZnConversionWorker::isWorkerCall(argc, argv))
        return ZnConversionWorker::main(argc, argv);
    // Must exist before the arguments and the executable's path are asked for, and before the
    // event loop runs.
    ZnServiceApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("zn-convd"));
    // The macro has to expand to a string literal, as QStringLiteral accepts nothing else.
    QCoreApplication::setApplicationVersion(QStringLiteral(ZNTRANSFER_VERSION));

    QCommandLineParser parser;
    addOptions(parser);
    // Unlike process(), parse() neither prints nor exits on an error, so the message gets the form
    // fail() gives it. In return it does not act on help and version, which are handled below.
    if (!parser.parse(QCoreApplication::arguments()))
        return fail(parser.errorText());
    // showHelp() exits the process. Asked before the settings are read, so that help and version
    // work without any key.
    if (parser.isSet(QStringLiteral("help")))
        parser.showHelp(0);
    if (parser.isSet(QStringLiteral("version")))
        parser.showVersion();
    // The parser accepts stray words as positional arguments; refusing them shows a mistyped
    // option, such as one without its dashes, instead of starting with defaults.
    if (!parser.positionalArguments().isEmpty())
        return fail(QStringLiteral("unexpected argument %1").arg(parser.positionalArguments().first()));

    ZnServiceSettings settings;
    // Shared by the steps below, and still empty after each that succeeds.
    QString error;
    if (!readSettings(parser, &settings, &error))
        return fail(error);
    reportMissingSandbox(settings);
    reportMissingOfficeProgram(settings);
    // Done before the service starts, so the raised limit already holds for the first connection.
    allowManyConnections();

    // Watching before announcing the address: a stop right after it must still clean up.
    ZnInterruptWatcher interrupts;
    // quit() makes exec() below return, so a signal leads to the orderly stop() rather than ending
    // the process at once.
    QObject::connect(&interrupts, &ZnInterruptWatcher::interrupted, &app, &QCoreApplication::quit);
    // Declared after the application and the watcher, so it is destroyed before both.
    ZnConversionService service(settings);
    // The option may be repeated, hence values(). Faults are added before start(), so that they
    // already apply to the first request.
    for (const QString& text : parser.values(QStringLiteral("fault"))) {
        const std::optional<ZnFault> fault = ZnFault::parse(text, &error);
        if (!fault)
            return fail(error);
        service.addFault(*fault);
    }
    if (!service.start(&error))
        return fail(error);
    // Printed only once start() has succeeded, so whoever waits for this line can connect as soon
    // as it appears.
    std::printf("zn-convd: listening on %s\n", qUtf8Printable(service.url()));
    // Stdout is fully buffered when it is a pipe: without the flush a parent process waiting for
    // the address would not see it while the service runs.
    std::fflush(stdout);
    app.exec();
    // Called while the application object still exists, not left to the end of the scope.
    service.stop();
    return 0;
}
