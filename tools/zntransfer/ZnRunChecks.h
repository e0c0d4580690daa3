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
    // Every input's first bytes agree with the type its suffix says (staged inputs carry the
    // type given by --from); else the error names the input as the user did, what its bytes
    // are and what its type says.
    static bool inputsAreWhatTheirNamesSay(const QStringList& inputs, const QStringList& names, QString* error);
    // Why the local service cannot convert the input, named as the user did, of type into
    // format; empty when it can.
    static QString localServiceRefusal(const QString& name, const QString& type, const QString& format);
    // The secret key for --server, from its file or its environment variable.
    static bool readSecret(const ZnCliOptions& options, QString* secret, QString* error);

private:
    static QString sourceName(const QString& name);
};
