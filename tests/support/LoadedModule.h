#pragma once

#include <zntransfer/IZnTransferService.h>
#include <zntransfer/orbCreateServiceInstance.h>

#include <QLibrary>
#include <QString>

#include <memory>

// The module as a host has it: loaded as a library, its services made by its one export.

namespace zntest {

inline QLibrary& loadedModule()
{
    // Stays loaded for the whole run: services may outlive any one test's scope.
    static QLibrary library(QStringLiteral(ZN_MODULE_PATH));
    return library;
}

// A new service of the loaded module, or null when the module cannot give one.
inline std::unique_ptr<IZnTransferService> createModuleService(QObject* observer)
{
    if (!loadedModule().load())
        return nullptr;
    const auto factory = reinterpret_cast<ZnCreateServiceInstanceFunction>(
        loadedModule().resolve("orbCreateServiceInstance"));
    void* out = nullptr;
    if (!factory || factory(QStringLiteral("IZnTransferService"), observer, &out) != ZN_S_OK)
        return nullptr;
    return std::unique_ptr<IZnTransferService>(static_cast<IZnTransferService*>(out));
}

} // namespace zntest
