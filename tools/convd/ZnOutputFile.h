#pragma once

#include <QFile>

// The file a converter writes its result to. A write error sticks, so a converter writes its
// parts without checking each one and asks once, at the end, whether all of it arrived.
class ZnOutputFile
{
public:
    explicit ZnOutputFile(const QString& path);

    bool open();
    void write(const QByteArray& bytes);
    void write(const QString& text);
    // Flushes and closes; true when every write and the close succeeded.
    bool finish();

private:
    QFile m_file;
    bool m_failed = false;
};
