#pragma once

#include <QByteArray>
#include <QFile>
#include <QString>

#include <memory>

class ZnBodySink;

// A result on its way to the host's output path. Its bytes go into a new hidden file beside
// the output, made exclusively and readable by the owner alone; only once the whole result
// is in does it take the output's name, so whatever lay at the output path stays whole until
// then, and a failed or stopped task leaves it untouched. Runs on the worker thread.
class ZnOutputPartFile
{
public:
    explicit ZnOutputPartFile(const QString& outputPath);
    ~ZnOutputPartFile();
    ZnOutputPartFile(const ZnOutputPartFile&) = delete;
    ZnOutputPartFile& operator=(const ZnOutputPartFile&) = delete;

    // Makes the part file. Fails for an output that exists and is no regular file or one the
    // process may not write, or in a directory that does not exist or takes no new file.
    // Never blocks: the file is new.
    bool create();
    bool isOpen() const { return m_file.isOpen(); }
    bool write(const QByteArray& bytes);
    // A sink that writes into the part file from offset on, on whatever thread it is used,
    // as long as it is held, even after the part file is gone; null when none could be made.
    std::shared_ptr<const ZnBodySink> sinkAt(qint64 offset) const;
    // Counts bytes that a sink has written, as write() counts its own.
    void countSunkBytes(qint64 bytes) { m_written += bytes; }
    qint64 size() const { return m_written; }
    // Gives the part file the output's name once it holds expectedSize bytes, with the mode
    // of the file it replaces (a new file gets what the umask leaves of 0666).
    bool commit(qint64 expectedSize);
    // Closes and removes the part file; the output path is not touched.
    void discard();

    QString outputPath() const { return m_outputPath; }
    QString partPath() const { return m_partPath; }

    // ".<name>.<tag>.part"; a name too long to take the additions is cut and followed by a
    // hash of the whole, so the part's name fits wherever the output's does.
    static QString partNameFor(const QString& outputName, const QString& tag);

private:
    bool openNew(const QString& path);
    QString finalPath() const;

    QString m_outputPath;
    QString m_partPath;
    QFile m_file;
    qint64 m_written = 0;
};
