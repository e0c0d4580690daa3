#pragma once

#include <QFile>

// A file opened for writing from its start that takes at most a given number of bytes: a write that would go past the limit
// fails as a whole, and the file remembers that it did, so that a converter writing through
// a library (a PDF writer) can still tell "too large" from a disk error.
class ZnLimitedFile : public QFile
{
public:
    ZnLimitedFile(const QString& path, qint64 limit);

    qint64 limit() const { return m_limit; }
    bool limitExceeded() const { return m_exceeded; }

protected:
    qint64 writeData(const char* data, qint64 length) override;

private:
    const qint64 m_limit;
    qint64 m_written = 0;
    bool m_exceeded = false;
};
