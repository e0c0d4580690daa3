/*
 * Creates and deletes one service through the exported factory, then asks for an unknown
 * interface; exit code 1 or 2 tells which check failed.
 */
#include <zntransfer/IZnTransferService.h>
#include <zntransfer/orbCreateServiceInstance.h>

#include <QCoreApplication>
#include <QString>

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);

    void* out = nullptr;
    if (orbCreateServiceInstance(QStringLiteral("IZnTransferService"), nullptr, &out) != ZN_S_OK
        || !out)
        return 1;
    delete static_cast<IZnTransferService*>(out);

    // A non-null marker reveals any write to the out pointer.
    void* untouched = &app;
    if (orbCreateServiceInstance(QStringLiteral("unknown"), nullptr, &untouched) != ZN_E_NOTIMPL
        || untouched != &app)
        return 2;
    return 0;
}
