#pragma once

#include <zntransfer/orbCreateServiceInstance.h>

#include <QLibrary>
#include <QStringList>

// Finds the transfer module and resolves its factory. ZNTRANSFER_MODULE names the module
// file when set; otherwise the module is looked for next to the executable, in ../lib and in
// the installation's library directory. Only files that exist are loaded, never a name the system
// would search for along its library path.
class ZnModuleLoader
{
public:
    // The factory, or null with the reason. The module stays loaded for the process's life.
    ZnCreateServiceInstanceFunction load(QString* error);

private:
    static QStringList candidates(const QString& executableDirectory);

    QLibrary m_library;
};
