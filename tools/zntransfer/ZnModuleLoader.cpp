/*
 * Turns a list of possible module paths into a loaded library and the address of its factory
 * function. candidates() orders the paths and load() takes the first that is an existing file;
 * that file decides the outcome, good or bad.
 */
#include "ZnModuleLoader.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>

namespace {

const char* const moduleVariable = "ZNTRANSFER_MODULE";

QStringList moduleFileNames()
{
#if defined(Q_OS_WIN)
    return {QStringLiteral("zntransfer.dll")};
#elif defined(Q_OS_MACOS)
    return {QStringLiteral("libzntransfer.0.dylib"), QStringLiteral("libzntransfer.dylib")};
#else
    return {QStringLiteral("libzntransfer.so.0"), QStringLiteral("libzntransfer.so")};
#endif
}

} // namespace

ZnCreateServiceInstanceFunction ZnModuleLoader::load(QString* error)
{
    const QStringList paths = candidates(QCoreApplication::applicationDirPath());
    for (const QString& path : paths) {
        if (!QFileInfo(path).isFile())
            continue;
        m_library.setFileName(path);
        // A file that exists but does not load ends the search, so a broken module is reported
        // instead of being hidden by another one further down the list.
        if (!m_library.load()) {
            *error = QStringLiteral("cannot load the module %1: %2").arg(path, m_library.errorString());
            return nullptr;
        }
        const auto factory = reinterpret_cast<ZnCreateServiceInstanceFunction>(
            m_library.resolve("orbCreateServiceInstance"));
        if (!factory)
            *error = QStringLiteral("%1 exports no orbCreateServiceInstance").arg(path);
        return factory;
    }
    *error = QStringLiteral("no transfer module found; looked for %1").arg(paths.join(QStringLiteral(", ")));
    return nullptr;
}

QStringList ZnModuleLoader::candidates(const QString& executableDirectory)
{
    const QString chosen = QString::fromLocal8Bit(qgetenv(moduleVariable));
    // A path given in the variable is the sole candidate: if it is missing, the usual places are
    // not tried.
    if (!chosen.isEmpty())
        return {chosen};
    QStringList paths;
    const QDir here(executableDirectory);
    const QStringList directories{here.absolutePath(), here.absoluteFilePath(QStringLiteral("../lib")),
                                  here.absoluteFilePath(QStringLiteral(ZNTRANSFER_RELATIVE_LIBDIR))};
    for (const QString& directory : directories) {
        for (const QString& name : moduleFileNames()) {
            // Cleaning folds "bin/../lib" into "lib", so the two library directories compare equal
            // when they are the same place and the path is listed once.
            const QString path = QDir::cleanPath(QDir(directory).filePath(name));
            if (!paths.contains(path))
                paths.append(path);
        }
    }
    return paths;
}
