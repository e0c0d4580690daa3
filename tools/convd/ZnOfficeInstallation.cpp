/*
 * Locates the suite's registry directory once, at construction, so that each later query costs
 * only a file lookup there.
 */
#include "ZnOfficeInstallation.h"

#include <QDir>
#include <QFileInfo>

ZnOfficeInstallation::ZnOfficeInstallation(const QString& program) : m_registry(registryOf(program)) {}

bool ZnOfficeInstallation::lacks(const QString& module) const
{
    return !m_registry.isEmpty() && !QFileInfo::exists(QDir(m_registry).filePath(module + QStringLiteral(".xcd")));
}

// Programs on PATH are links to the one in the installation's own "program" directory.
QString ZnOfficeInstallation::registryOf(const QString& program)
{
    const QString canonical = QFileInfo(program).canonicalFilePath();
    if (canonical.isEmpty())
        return QString();
    QDir installation = QFileInfo(canonical).absoluteDir();
    // From "/opt/suite/program/soffice" this reaches "/opt/suite/share/registry"; cd() fails where
    // that directory does not exist, and lacks() then answers false for every module.
    if (!installation.cdUp() || !installation.cd(QStringLiteral("share/registry")))
        return QString();
    return installation.absolutePath();
}
