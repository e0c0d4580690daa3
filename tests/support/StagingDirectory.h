#pragma once

#include "support/ScopedEnvironment.h"

#include <QDir>
#include <QDirIterator>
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

    // Every file below the directory, at any depth, by its path.
    QStringList stagedFiles() const
    {
        QStringList files;
        QDirIterator it(m_dir.path(), QDir::Files | QDir::System | QDir::Hidden,
                        QDirIterator::Subdirectories);
        while (it.hasNext())
            files.append(it.next());
        return files;
    }

    QString path() const { return m_dir.path(); }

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
