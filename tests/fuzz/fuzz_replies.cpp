#include "EngineSession.h"
#include "ReplyScript.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>

// Drives the engine's handling of the replies to every kind of request with whatever
// status, headers and body the input gives; see ReplyScript for its form and
// EngineSession for what must hold. Beyond that, no part file outlives its session.

namespace {
std::unique_ptr<QTemporaryDir> documentDir;
QList<QPair<QString, QString>> documents;

bool writeDocument(const QString& name, const QByteArray& content)
{
    const QString input = documentDir->filePath(name);
    QFile file(input);
    if (!file.open(QIODevice::WriteOnly) || file.write(content) != content.size())
        return false;
    documents.append({input, input + QStringLiteral(".out")});
    return true;
}
} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // The engine's timers need an event loop in this thread.
    static int argc = 1;
    static char name[] = "fuzz_replies";
    static char* argv[] = {name, nullptr};
    new QCoreApplication(argc, argv);
    documentDir = std::make_unique<QTemporaryDir>();
    if (!documentDir->isValid() || !writeDocument(QStringLiteral("first.txt"), "the first document")
        || !writeDocument(QStringLiteral("second.txt"), "and the second"))
        std::abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const ReplyScript script =
        ReplyScript::parse(QByteArray(reinterpret_cast<const char*>(data), int(size)));
    {
        EngineSession session(script, documents);
        session.play();
    }
    // However the task ended, or was cut off by the engine's end, its part files are gone.
    const QStringList parts = QDir(documentDir->path())
                                  .entryList({QStringLiteral(".*.part")}, QDir::Files | QDir::Hidden);
    if (!parts.isEmpty()) {
        std::fprintf(stderr, "engine breach: part file left behind: %s\n",
                     qPrintable(parts.first()));
        std::abort();
    }
    return 0;
}
