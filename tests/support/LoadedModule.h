#pragma once

#include "support/TestServer.h"

#include <zntransfer/IZnTransferService.h>
#include <zntransfer/ZnTransferTask.h>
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

// A task for the scripted service at server, with the credentials and options it expects
// and no documents yet.
inline ZnTransferTask scriptedServiceTask(const TestServer& server)
{
    ZnTransferTask task;
    task.scheme = server.scheme();
    task.host = server.host();
    task.port = QString::number(server.port());
    task.accessKey = QStringLiteral("AK");
    task.secretKey = QStringLiteral("SK");
    task.sessionId = QStringLiteral("session");
    task.commitSuffix = QStringLiteral("convert");
    task.storageType = QStringLiteral("ic");
    return task;
}

} // namespace zntest
