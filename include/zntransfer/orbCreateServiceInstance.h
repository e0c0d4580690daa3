#pragma once

#include <zntransfer/ZnTransferGlobal.h>

class QObject;
class QString;

// Creates a service for the interface named "IZnTransferService" and stores its address
// (an IZnTransferService*) in *out. Any other name returns ZN_E_NOTIMPL and leaves *out
// as it was. The caller owns the service and deletes it through IZnTransferService.
extern "C" ZNTRANSFER_EXPORT ZnResult ZNTRANSFER_CDECL
orbCreateServiceInstance(const QString& interfaceName, QObject* observer, void** out);

// The factory's type, for hosts that resolve it at run time.
typedef ZnResult(ZNTRANSFER_CDECL* ZnCreateServiceInstanceFunction)(
    const QString& interfaceName, QObject* observer, void** out);
