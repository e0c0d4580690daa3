#include "ZnRunChecks.h"

#include "ZnCliHelp.h"
#include "ZnCliOptions.h"
#include "ZnContentSniffer.h"
#include "ZnConversionTable.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

// The module would quietly trust only the system's certificates when the file cannot be
// used, and the user would learn of it as a failed handshake, if at all.
// Standard input is staged as "stdin.<type>" in the run's temporary directory.
QString ZnRunChecks::sourceName(const QString& input)
{
    return QFileInfo(input).fileName().startsWith(QLatin1String("stdin."))
               ? QStringLiteral("standard input")
               : QDir::toNativeSeparators(QFileInfo(input).filePath());
}

bool ZnRunChecks::caFileIsUsable(QString* error)
{
    const QString path = qEnvironmentVariable("ZNTRANSFER_CA_FILE");
    if (path.isEmpty())
        return true;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        *error = QStringLiteral("cannot read ZNTRANSFER_CA_FILE %1: %2").arg(path, file.errorString());
        return false;
    }
    if (!file.read(16 * 1024 * 1024).contains("-----BEGIN CERTIFICATE-----")) {
        *error = QStringLiteral("ZNTRANSFER_CA_FILE %1 holds no PEM certificate").arg(path);
        return false;
    }
    return true;
}

bool ZnRunChecks::inputsAreWhatTheirNamesSay(const QStringList& inputs, QString* error)
{
    for (const QString& input : inputs) {
        const QString contradiction = ZnContentSniffer::fileContradiction(input, QFileInfo(input).suffix().toLower());
        if (contradiction.isEmpty())
            continue;
        *error = QStringLiteral("%1 is %2; nothing was sent").arg(sourceName(input), contradiction);
        return false;
    }
    return true;
}

bool ZnRunChecks::localServiceConverts(const QStringList& inputs, const QString& format, QString* error)
{
    const ZnConversionTable conversions(!ZnConversionTable::findOfficeProgram().isEmpty());
    for (const QString& input : inputs) {
        const QString type = QFileInfo(input).suffix().toLower();
        if (conversions.knows(type, format))
            continue;
        *error = QStringLiteral("the local service cannot convert %1 (%2) to %3; it converts:\n%4")
                     .arg(sourceName(input), type.isEmpty() ? QStringLiteral("no type") : type, format,
                          ZnCliHelp::localConversions().chopped(1));
        return false;
    }
    return true;
}

bool ZnRunChecks::readSecret(const ZnCliOptions& options, QString* secret, QString* error)
{
    if (options.secretKeyFile.isEmpty()) {
        *secret = QString::fromLocal8Bit(qgetenv(options.secretKeyVariable.toLocal8Bit().constData()));
        if (secret->isEmpty())
            *error = QStringLiteral("the environment variable %1 holds no secret key").arg(options.secretKeyVariable);
        return !secret->isEmpty();
    }
    QFile file(options.secretKeyFile);
    if (!file.open(QIODevice::ReadOnly)) {
        *error = QStringLiteral("cannot read the secret key file %1: %2").arg(options.secretKeyFile, file.errorString());
        return false;
    }
    *secret = QString::fromUtf8(file.readLine(64 * 1024)).trimmed();
    if (secret->isEmpty())
        *error = QStringLiteral("the secret key file %1 holds no secret key").arg(options.secretKeyFile);
    return !secret->isEmpty();
}
