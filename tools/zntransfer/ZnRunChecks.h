#pragma once

#include <QString>
#include <QStringList>

struct ZnCliOptions;

// What a run checks before anything is sent, so that a run that cannot succeed fails at
// once with the reason rather than at the service, or not at all.
class ZnRunChecks
{
public:
    // ZNTRANSFER_CA_FILE, when set, names a readable file of PEM certificates.
    static bool caFileIsUsable(QString* error);
    // Every input's first bytes agree with its suffix; else the error names the input, what
    // its bytes are and what its suffix says.
    static bool inputsAreWhatTheirNamesSay(const QStringList& inputs, QString* error);
    // The local service has a conversion for every input into format; else the error
    // lists what it converts.
    static bool localServiceConverts(const QStringList& inputs, const QString& format, QString* error);
    // The secret key for --server, from its file or its environment variable.
    static bool readSecret(const ZnCliOptions& options, QString* secret, QString* error);

private:
    static QString sourceName(const QString& input);
};
