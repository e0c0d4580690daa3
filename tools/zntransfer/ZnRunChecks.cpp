/*
 * Tests the settings and inputs of a run and puts any refusal into words for the user. The checks
 * keep no state and do not call one another. Those returning bool fill the error when they return
 * false, while localServiceRefusal returns the reason itself. Content and conversion rules come
 * from ZnContentSniffer and ZnLocalConversions.
 */
#include "ZnRunChecks.h"

#include "ZnCliOptions.h"
#include "ZnContentSniffer.h"
#include "ZnLocalConversions.h"
#include "ZnOfficeFormats.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

QString ZnRunChecks::sourceName(const QString& name)
{
    return name == ZnCliOptions::standardStream ? QStringLiteral("standard input") : QDir::toNativeSeparators(name);
}

// The module would quietly trust only the system's certificates when the file cannot be
// used, and the user would learn of it as a failed handshake, if at all.
bool ZnRunChecks::caFileIsUsable(QString* error)
{
    const QString path = qEnvironmentVariable("ZNTRANSFER_CA_FILE");
    // An unset variable and an empty one count alike, as no file asked for.
    if (path.isEmpty())
        return true;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        *error = QStringLiteral("cannot read ZNTRANSFER_CA_FILE %1: %2").arg(path, file.errorString());
        return false;
    }
    // Looks for the PEM header in the first 16 MiB only; the certificate itself is not parsed
    // here.
    if (!file.read(16 * 1024 * 1024).contains("-----BEGIN CERTIFICATE-----")) {
        *error = QStringLiteral("ZNTRANSFER_CA_FILE %1 holds no PEM certificate").arg(path);
        return false;
    }
    return true;
}

// Stops at the first contradiction. inputs and names run in parallel: the bytes and suffix come
// from the staged path, the name in the message from what the user typed.
bool ZnRunChecks::inputsAreWhatTheirNamesSay(const QStringList& inputs, const QStringList& names, QString* error)
{
    for (int i = 0; i < inputs.size(); ++i) {
        const QString contradiction =
            ZnContentSniffer::fileContradiction(inputs.at(i), QFileInfo(inputs.at(i)).suffix().toLower());
        if (contradiction.isEmpty())
            continue;
        *error = QStringLiteral("%1 is %2; nothing was sent").arg(sourceName(names.value(i)), contradiction);
        return false;
    }
    return true;
}

QString ZnRunChecks::localServiceRefusal(const QString& name, const QString& type, const QString& format)
{
    if (ZnLocalConversions::converts(type, format))
        return QString();
    const QString refusal = QStringLiteral("the local service cannot convert %1 (%2) to %3")
                                .arg(sourceName(name), type.isEmpty() ? QStringLiteral("no type") : type, format);
    // The hint to install a package is added only where the office suite is what the conversion
    // needs; other pairs get the plain refusal.
    if (!ZnLocalConversions::needsTheOfficeSuite(type, format))
        return refusal;
    return refusal + QStringLiteral(": the office suite is not installed (install %1)")
                         .arg(ZnOfficeFormats::componentFor(type).package);
}

bool ZnRunChecks::readSecret(const ZnCliOptions& options, QString* secret, QString* error)
{
    // A key file takes precedence: when one is named, the variable is not consulted, even if the
    // file turns out unusable. The variable's value is taken as it stands, without trimming.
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
    // Only the first line was read and its surrounding white space dropped, so a trailing newline
    // does not become part of the key. A blank first line fails even if text follows.
    if (secret->isEmpty())
        *error = QStringLiteral("the secret key file %1 holds no secret key").arg(options.secretKeyFile);
    return !secret->isEmpty();
}
