#pragma once

#include "service/ZnStagingDirectory.h"

#include <zntransfer/ZnTransferTask.h>

#include <QString>
#include <QStringList>

#include <memory>

// One task as the control holds it: its own copy of the host's record, with the address
// defaults filled in, whose input paths name the copies staged for it. The copies lie in a
// directory of the task's own and go with the object; the host's own files are never
// touched.
class ZnStagedTask
{
public:
    explicit ZnStagedTask(const ZnTransferTask& source);
    ~ZnStagedTask();
    ZnStagedTask(const ZnStagedTask&) = delete;
    ZnStagedTask& operator=(const ZnStagedTask&) = delete;

    const ZnTransferTask& record() const { return m_record; }

    // Why an input cannot go to the service at all (one too large for the protocol), or an
    // empty string. Looks at the inputs without reading them.
    QString problemWithInputs() const;
    // Copies every input in order and points the record at the copies. False at the first
    // input that cannot be copied; the copies made before it are removed again.
    bool stageAllInputs();
    // The path of the new copy, or an empty string when it could not be made. The copy
    // lies in the task's own staging directory, made by the first copy of the task. md5,
    // when given, gets the copy's digest if its bytes were read on the way, else is cleared.
    QString stageInputFile(int index, const QString& inputPath, QString* md5 = nullptr);
    // The digest of each staged copy by its input's index, taken as it was copied; an
    // empty entry for a copy the file system made without handing its bytes over.
    const QStringList& stagedDigests() const { return m_stagedDigests; }
    // Deletes that copy, if this task made it; the record keeps naming it.
    void removeStagedCopy(const QString& stagedPath);
    // Deletes the copies this task made and their directory.
    void removeStagedFiles();

private:
    void applyDefaults();

    ZnTransferTask m_record;
    // Entries of m_record.files, from the first, whose input path names a copy we made.
    int m_stagedCount = 0;
    QStringList m_stagedDigests;
    std::unique_ptr<ZnStagingDirectory> m_stagingDirectory;
};
