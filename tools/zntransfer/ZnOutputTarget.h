#pragma once

#include <QString>

class QFile;

// Where one result goes, and how it gets there without harming what stands at that path.
// The module writes into a part file; only a finished result leaves it:
//   - nothing at the path: the part file beside it is linked into place, never over
//     something that appeared meanwhile;
//   - a regular file (only with force): the part file beside it takes its mode and is
//     renamed over it in one step, so the path always holds the old file or the new one;
//   - a symbolic link (only with force): written through to its target as above;
//   - anything else that is no directory, such as a FIFO or a device (only with force):
//     never renamed over; the result is written into it from a part file in the run's
//     temporary directory;
//   - "-": the result is written to standard output, from the temporary directory too.
class ZnOutputTarget
{
public:
    // What stands at the path when a run looks before it starts.
    enum class Plan { Write, Exists, Unusable };
    // The directory of an output in --output-dir may be missing: the run makes it.
    enum class Directory { MustExist, MadeByTheRun };

    explicit ZnOutputTarget(const QString& path, Directory directory = Directory::MustExist);

    // Decides how the result reaches the path. Exists: something is there and force was not
    // given; Unusable: the result cannot go there at all. Both come with the reason.
    Plan plan(bool force, QString* error);
    // Creates the empty part file the module writes into.
    bool createPartFile(const QString& temporaryDirectory, QString* error);
    QString partFile() const { return m_partFile; }
    // Puts the finished result in place; the part file is gone afterwards either way.
    bool commit(QString* error);
    // Removes the part file, as a run that failed or was cancelled does.
    void discard();

    // The path as the user gave it, or "standard output".
    QString displayName() const;

private:
    enum class Way { StandardOutput, NewFile, ReplaceFile, WriteInto };

    Plan planExisting(bool force, QString* error);
    bool linkIntoPlace(QString* error);
    bool renameOverTarget(QString* error);
    bool writeIntoTarget(QString* error);
    static bool copyContent(const QString& from, QFile& to);
    QString failure(const QString& what, const QString& reason) const;

    QString m_path;    // as given
    QString m_target;  // the file finally written: m_path, or a symbolic link's target
    Directory m_directory;
    Way m_way = Way::NewFile;
    QString m_partFile;
};
