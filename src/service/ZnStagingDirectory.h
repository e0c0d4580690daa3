#pragma once

#include <QString>

// The directory that holds one task's staged copies. The temporary directory is shared
// with every other program and user, so the names of the copies must not be open to them:
// the directory is created exclusively under a random name, its owner alone may enter it,
// and it goes with everything in it when the object does.
class ZnStagingDirectory
{
public:
    ZnStagingDirectory();
    ~ZnStagingDirectory();
    ZnStagingDirectory(const ZnStagingDirectory&) = delete;
    ZnStagingDirectory& operator=(const ZnStagingDirectory&) = delete;

    // False when no directory could be made.
    bool isValid() const { return !m_path.isEmpty(); }
    QString path() const { return m_path; }

private:
    static QString create();

    const QString m_path;
};
