// zn-convd: a local conversion service speaking API v5, for hosts of the transfer module
// and for testing them. It serves until SIGINT or SIGTERM.

#include "ZnConversionService.h"
#include "ZnInterruptWatcher.h"
#include "ZnServiceApplication.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QRegularExpression>

#include <cstdio>

namespace {

const char* const secretVariable = "ZNCONVD_SECRET_KEY";

void addOptions(QCommandLineParser& parser)
{
    parser.setApplicationDescription(QStringLiteral(
        "Local conversion service (API v5). The secret key may also come from the environment "
        "variable ZNCONVD_SECRET_KEY, which keeps it out of the process list."));
    parser.addHelpOption();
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
        {QStringLiteral("cloud-dir"), QStringLiteral("Directory of documents named <md5>.<type> held as cloud storage."),
         QStringLiteral("dir")},
    });
}

bool parseListen(const QString& text, ZnServiceSettings* settings)
{
    static const QRegularExpression pattern(QStringLiteral("^\\[?([^\\[\\]]+?)\\]?:(\\d{1,5})$"));
    const QRegularExpressionMatch match = pattern.match(text);
    if (!match.hasMatch() || match.captured(2).toInt() > 65535)
        return false;
    settings->listenAddress = match.captured(1);
    settings->port = static_cast<quint16>(match.captured(2).toInt());
    return true;
}

bool parsePositive(const QString& text, int* value)
{
    bool ok = false;
    *value = text.toInt(&ok);
    return ok && *value > 0;
}

// Fills the settings from the command line; false, with the reason, when they are unusable.
bool readSettings(const QCommandLineParser& parser, ZnServiceSettings* settings, QString* error)
{
    settings->accessKey = parser.value(QStringLiteral("access-key"));
    settings->secretKey = parser.isSet(QStringLiteral("secret-key"))
                              ? parser.value(QStringLiteral("secret-key"))
                              : QString::fromLocal8Bit(qgetenv(secretVariable));
    // Office suites run as child processes; they have no business with the secret.
    qunsetenv(secretVariable);
    settings->tlsCertificateFile = parser.value(QStringLiteral("tls-cert"));
    settings->tlsKeyFile = parser.value(QStringLiteral("tls-key"));
    settings->officeProgram = parser.value(QStringLiteral("office-program"));
    settings->cloudDirectory = parser.value(QStringLiteral("cloud-dir"));
    settings->logToStderr = true;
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
    return error->isEmpty();
}

int fail(const QString& message)
{
    std::fprintf(stderr, "zn-convd: %s\n", qUtf8Printable(message));
    return 1;
}

} // namespace

int main(int argc, char** argv)
{
    ZnServiceApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("zn-convd"));

    QCommandLineParser parser;
    addOptions(parser);
    if (!parser.parse(QCoreApplication::arguments()))
        return fail(parser.errorText());
    if (parser.isSet(QStringLiteral("help")))
        parser.showHelp(0);
    if (!parser.positionalArguments().isEmpty())
        return fail(QStringLiteral("unexpected argument %1").arg(parser.positionalArguments().first()));

    ZnServiceSettings settings;
    QString error;
    if (!readSettings(parser, &settings, &error))
        return fail(error);

    // Watching before announcing the address: a stop right after it must still clean up.
    ZnInterruptWatcher interrupts;
    QObject::connect(&interrupts, &ZnInterruptWatcher::interrupted, &app, &QCoreApplication::quit);
    ZnConversionService service(settings);
    if (!service.start(&error))
        return fail(error);
    std::printf("zn-convd: listening on %s\n", qUtf8Printable(service.url()));
    std::fflush(stdout);
    app.exec();
    service.stop();
    return 0;
}
