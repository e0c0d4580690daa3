#pragma once

#include <QtGlobal>

class QFile;

// A handle of its own on an open file, for positioned reads or writes on the network
// thread: it stays valid whatever the file's owner does with its QFile, and goes on naming
// the same file when that is renamed or removed meanwhile.
class ZnFileHandle
{
public:
    enum Access { Read, Write };

    // Invalid when the file is not open or no handle of its own could be had.
    ZnFileHandle(const QFile& file, Access access);
    ~ZnFileHandle();
    ZnFileHandle(const ZnFileHandle&) = delete;
    ZnFileHandle& operator=(const ZnFileHandle&) = delete;

    bool isValid() const;
    // Each false unless all length bytes were read or written at the offset.
    bool readAt(qint64 offset, char* data, qint64 length) const;
    bool writeAt(qint64 offset, const char* data, qint64 length) const;

private:
    const qintptr m_handle;
};
