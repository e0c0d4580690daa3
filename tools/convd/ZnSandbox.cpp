/*
 * Builds the bubblewrap command line that confines a conversion, and finds out whether this host
 * can run it. The first call of host() looks for bwrap and tries it with a program that does
 * nothing; what stands in the way is kept in m_reason, and an empty m_reason is what available()
 * goes by. isUsed() weighs that finding against the policy. command() puts arguments together and
 * starts nothing: its first entry is the program to start, the rest are that program's arguments,
 * as tryOut() shows.
 */
#include "ZnSandbox.h"

#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>

namespace {

constexpr int tryOutTimeoutMs = 10000;

// What programs, libraries, fonts and the office suite need of /etc: not the whole of it,
// which holds the host's secrets that its root may read.
const char* const systemFiles[] = {
    "/etc/fonts",     "/etc/ld.so.cache", "/etc/ld.so.conf", "/etc/ld.so.conf.d", "/etc/nsswitch.conf",
    "/etc/passwd",    "/etc/group",       "/etc/localtime",  "/etc/libreoffice",  "/var/cache/fontconfig",
};
// Top-level directories that are links into /usr on merged systems, directories on others.
const char* const libraryDirectories[] = {"/bin", "/sbin", "/lib", "/lib32", "/lib64", "/libx32"};

} // namespace

const ZnSandbox& ZnSandbox::host()
{
    // A local static is built once even when threads call together, so bwrap is tried one time and
    // the finding holds until the process ends.
    static const ZnSandbox sandbox;
    return sandbox;
}

bool ZnSandbox::isUsed(ZnServiceSettings::Sandbox policy)
{
    return policy != ZnServiceSettings::Sandbox::Never && host().available();
}

ZnSandbox::ZnSandbox() : m_program(QStandardPaths::findExecutable(QStringLiteral("bwrap")))
{
#if defined(Q_OS_WIN)
    m_reason = QStringLiteral("this system has no bubblewrap");
#else
    if (m_program.isEmpty())
        m_reason = QStringLiteral("bubblewrap (bwrap) is not installed");
    else
        tryOut();
#endif
}

QStringList ZnSandbox::command(const QString& program, const QStringList& arguments, const QString& jobDirectory,
                               const QStringList& readOnlyFiles) const
{
    QStringList command{m_program};
    command << QStringLiteral("--unshare-all") << QStringLiteral("--die-with-parent") << QStringLiteral("--new-session")
            << QStringLiteral("--cap-drop") << QStringLiteral("ALL");
    command << systemArguments();
    command << QStringLiteral("--dev") << QStringLiteral("/dev") << QStringLiteral("--proc") << QStringLiteral("/proc")
            << QStringLiteral("--tmpfs") << QStringLiteral("/tmp");
    // bwrap carries out its mounts in the order given: a job directory below /tmp must be bound
    // after the empty /tmp is mounted, or that mount would hide it.
    command << QStringLiteral("--bind") << jobDirectory << jobDirectory;
    for (const QString& file : readOnlyFiles)
        command << QStringLiteral("--ro-bind") << file << file;
    command << QStringLiteral("--chdir") << jobDirectory << QStringLiteral("--setenv") << QStringLiteral("HOME")
            << jobDirectory << QStringLiteral("--setenv") << QStringLiteral("TMPDIR") << jobDirectory;
    // The -- ends bwrap's own options, so nothing in the program's arguments is taken for one.
    command << QStringLiteral("--") << program << arguments;
    return command;
}

QStringList ZnSandbox::systemArguments()
{
    QStringList arguments{QStringLiteral("--ro-bind"), QStringLiteral("/usr"), QStringLiteral("/usr")};
    for (const char* name : libraryDirectories) {
        const QFileInfo directory(QString::fromLatin1(name));
        // The link test comes first because isDir() follows links. Where /bin points to /usr/bin
        // the sandbox gets --symlink /usr/bin /bin; a real /bin is bound read-only, and a missing
        // /lib32 adds nothing.
        if (directory.isSymLink())
            arguments << QStringLiteral("--symlink") << directory.symLinkTarget() << directory.filePath();
        else if (directory.isDir())
            arguments << QStringLiteral("--ro-bind") << directory.filePath() << directory.filePath();
    }
    // --ro-bind-try passes over a source that does not exist, where --ro-bind would make the whole
    // start fail.
    for (const char* name : systemFiles)
        arguments << QStringLiteral("--ro-bind-try") << QString::fromLatin1(name) << QString::fromLatin1(name);
    return arguments;
}

// Hosts may forbid the namespaces bubblewrap needs, containers in particular: the same
// arguments any conversion gets must run a program that does nothing.
bool ZnSandbox::tryOut()
{
    const QString nothing = QStandardPaths::findExecutable(QStringLiteral("true"));
    QStringList command = this->command(nothing, {}, QDir::tempPath(), {nothing});
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    // start() takes the list by reference, so it sees the arguments with the program already taken
    // off, whichever of the two is evaluated first.
    process.start(command.takeFirst(), command);
    if (!process.waitForFinished(tryOutTimeoutMs)) {
        process.kill();
        process.waitForFinished(-1);
        m_reason = QStringLiteral("bubblewrap did not run: %1").arg(process.errorString());
        return false;
    }
    if (process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0)
        return true;
    const QString said = QString::fromLocal8Bit(process.readAll()).trimmed().left(200);
    m_reason = QStringLiteral("bubblewrap cannot create namespaces on this host%1")
                   .arg(said.isEmpty() ? QString() : QStringLiteral(": ") + said);
    return false;
}
