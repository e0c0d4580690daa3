#pragma once

#include <QString>

// The office suite's installation, as the place of its program shows it. The suite keeps one
// registry file per component beside its program ("share/registry/calc.xcd" next to
// "program/soffice"), and a component whose file is not there is not installed: the suite
// then cannot open that component's formats at all, and says no more than that it could
// not load the document.
class ZnOfficeInstallation
{
public:
    explicit ZnOfficeInstallation(const QString& program);

    // True only when the registry was found and holds no file of the module: a layout it
    // does not know proves nothing.
    bool lacks(const QString& module) const;

private:
    static QString registryOf(const QString& program);

    QString m_registry;  // empty where there is none to look at
};
