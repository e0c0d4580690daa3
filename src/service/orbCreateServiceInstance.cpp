#include <zntransfer/orbCreateServiceInstance.h>

#include "service/ZnTransferServiceImpl.h"

#include <QMap>
#include <QString>

#include <new>

namespace {

constexpr ZnResult ZN_E_POINTER = static_cast<ZnResult>(0x80004003u);
constexpr ZnResult ZN_E_OUTOFMEMORY = static_cast<ZnResult>(0x8007000Eu);

using ServiceFactory = ZnResult (*)(QObject* observer, void** out);

ZnResult createTransferService(QObject* observer, void** out)
{
    // Nobody could own a service whose address cannot be handed out.
    if (!out)
        return ZN_E_POINTER;
    IZnTransferService* service = new ZnTransferServiceImpl(observer);
    *out = service;
    return ZN_S_OK;
}

// QMap orders QString keys by UTF-16 code units, so a lookup matches exactly, case included.
QMap<QString, ServiceFactory> interfaceTable()
{
    QMap<QString, ServiceFactory> table;
    table.insert(QStringLiteral("IZnTransferService"), &createTransferService);
    return table;
}

} // namespace

extern "C" ZNTRANSFER_EXPORT ZnResult ZNTRANSFER_CDECL
orbCreateServiceInstance(const QString& interfaceName, QObject* observer, void** out)
{
    // No exception may cross the C boundary; the host gets a status instead.
    try {
        const QMap<QString, ServiceFactory> table = interfaceTable();
        const auto entry = table.constFind(interfaceName);
        if (entry == table.constEnd())
            return ZN_E_NOTIMPL;
        return entry.value()(observer, out);
    } catch (const std::bad_alloc&) {
        return ZN_E_OUTOFMEMORY;
    }
}
