#pragma once

#include "netclient/ZnBodySource.h"

#include <QByteArray>
#include <QTemporaryFile>

#include <memory>

namespace zntest {

// The bytes as the engine hands a block to the network client: a stretch of a file. The
// source keeps its own handle on the file, which stays readable after the file is gone.
inline std::shared_ptr<const ZnBodySource> blockInFile(const QByteArray& bytes)
{
    QTemporaryFile file;
    if (!file.open() || file.write(bytes) != bytes.size() || !file.flush())
        return nullptr;
    return ZnBodySource::ofFile(file, 0, bytes.size());
}

} // namespace zntest
