#pragma once

#include "ZnServiceSettings.h"

#include <QString>
#include <QStringList>

// Where the child of a conversion runs: under bubblewrap, in namespaces of its own. It has
// no network (only a loopback of its own), sees no other process, gets a private /tmp and
// the system's programs, libraries and fonts read-only; the only place it may write is its
// job's directory, which is also its HOME and TMPDIR. Home directories, /root, /var, /srv
// and the service's store stay out of sight. Whether this host allows namespaces is looked
// at once per process.
class ZnSandbox
{
public:
    // The sandbox of this host, found and tried at the first call.
    static const ZnSandbox& host();
    // Whether a conversion runs in the sandbox under this policy.
    static bool isUsed(ZnServiceSettings::Sandbox policy);

    bool available() const { return m_reason.isEmpty(); }
    // Why there is no sandbox here, for people to read; empty when there is one.
    QString unavailableReason() const { return m_reason; }

    // The program to start and its arguments for running program with arguments inside:
    // readOnlyFiles (the program itself, a document) are shown at their own paths.
    QStringList command(const QString& program, const QStringList& arguments, const QString& jobDirectory,
                        const QStringList& readOnlyFiles) const;

private:
    ZnSandbox();
    static QStringList systemArguments();
    bool tryOut();

    QString m_program;
    QString m_reason;
};
