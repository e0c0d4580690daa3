/*
 * Gives out a version string read from the user's settings, the registry on Windows and the native
 * settings file elsewhere, and caches it behind one mutex.
 */
#include "protocol/ZnClientVersion.h"

#include <QMutex>
#include <QMutexLocker>
#include <QSettings>

namespace {
QMutex cacheMutex;
QString cachedVersion;
} // namespace

QString ZnClientVersion::current()
{
    // Held across the read as well, so threads arriving together do not read the settings at once;
    // the returned copy is made before it is released.
    QMutexLocker lock(&cacheMutex);
    if (cachedVersion.isEmpty())
        cachedVersion = readFromSettings();
    return cachedVersion;
}

QString ZnClientVersion::readFromSettings()
{
#if defined(Q_OS_WIN)
    const QSettings settings(QStringLiteral("HKEY_CURRENT_USER\\Software\\Pellmark\\Vozazo\\6.0\\Common"),
                             QSettings::NativeFormat);
    return settings.value(QStringLiteral("Version"), QVariant()).toString();
#else
    const QSettings settings(QSettings::NativeFormat, QSettings::UserScope,
                             QStringLiteral("Pellmark"), QStringLiteral("Vozazo"));
    return settings.value(QStringLiteral("6.0/Common/Version"), QVariant()).toString();
#endif
}
