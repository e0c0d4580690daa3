#pragma once

#include "support/ScopedEnvironment.h"

#include <QDir>
#include <QFile>
#include <QStringList>
#include <QTemporaryDir>

namespace zntest {

// A temporary directory of the test's own that stands in for the system's while the object
// lives, so that the copies the code under test stages land there and nowhere else.
class StagingDirectory
{
public:
    // Everything in the directory, hidden entries and links included.
    QStringList entries() const
    {
        return QDir(m_dir.path())
            .entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System | QDir::Hidden);
    }

private:
#ifdef Q_OS_WIN
    static constexpr const char* temporaryDirectoryVariable = "TMP";
#else
    static constexpr const char* temporaryDirectoryVariable = "TMPDIR";
#endif

    QTemporaryDir m_dir;
    const ScopedEnvironment m_standIn{temporaryDirectoryVariable, QFile::encodeName(m_dir.path())};
};

} // namespace zntest
