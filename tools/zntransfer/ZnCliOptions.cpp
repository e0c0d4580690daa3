#include "ZnCliOptions.h"

#include <QCommandLineParser>
#include <QFileInfo>

ZnCliOptions::Parse ZnCliOptions::parse(const QStringList& arguments, QString* message)
{
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral(
        "Converts INPUT into OUTPUT through the transfer module. Without --server an embedded "
        "service on 127.0.0.1 does the conversion."));
    parser.addHelpOption();
    parser.addOptions({
        {QStringLiteral("server"), QStringLiteral("Conversion service, e.g. http://127.0.0.1:8080."), QStringLiteral("url")},
        {QStringLiteral("to"), QStringLiteral("Output format (default: OUTPUT's suffix)."), QStringLiteral("fmt")},
        {QStringLiteral("access-key"), QStringLiteral("Access key for --server."), QStringLiteral("key")},
        {QStringLiteral("secret-key-env"),
         QStringLiteral("Environment variable that holds the secret key for --server."), QStringLiteral("var"),
         secretKeyVariable},
    });
    parser.addPositionalArgument(QStringLiteral("INPUT"), QStringLiteral("Document to convert."));
    parser.addPositionalArgument(QStringLiteral("OUTPUT"), QStringLiteral("File that receives the result."));

    if (!parser.parse(arguments)) {
        *message = parser.errorText();
        return Parse::Invalid;
    }
    if (parser.isSet(QStringLiteral("help"))) {
        *message = parser.helpText();
        return Parse::Help;
    }
    const QStringList positional = parser.positionalArguments();
    if (positional.size() != 2) {
        *message = QStringLiteral("expected INPUT and OUTPUT (see --help)");
        return Parse::Invalid;
    }
    input = positional.at(0);
    output = positional.at(1);
    if (parser.isSet(QStringLiteral("server")))
        server = QUrl(parser.value(QStringLiteral("server")), QUrl::StrictMode);
    toFormat = parser.isSet(QStringLiteral("to")) ? parser.value(QStringLiteral("to"))
                                                  : QFileInfo(output).suffix();
    toFormat = toFormat.toLower();
    accessKey = parser.value(QStringLiteral("access-key"));
    secretKeyVariable = parser.value(QStringLiteral("secret-key-env"));
    *message = check();
    return message->isEmpty() ? Parse::Run : Parse::Invalid;
}

QString ZnCliOptions::check() const
{
    if (toFormat.isEmpty())
        return QStringLiteral("OUTPUT has no suffix to tell the format by: give --to");
    if (server.isEmpty())
        return QString();
    if (!server.isValid() || server.host().isEmpty()
        || (server.scheme() != QLatin1String("http") && server.scheme() != QLatin1String("https")))
        return QStringLiteral("--server wants an http or https URL, for example http://127.0.0.1:8080");
    // Requests go to the service's own paths; a path in the URL would be silently lost.
    if (!server.path().isEmpty() && server.path() != QLatin1String("/"))
        return QStringLiteral("--server takes a URL without a path");
    if (accessKey.isEmpty())
        return QStringLiteral("--server needs --access-key");
    if (secretKeyVariable.isEmpty())
        return QStringLiteral("--secret-key-env needs the name of an environment variable");
    return QString();
}
