#include "netclient/ZnBodySink.h"

#include <QDir>
#include <QFile>

#if defined(Q_OS_WIN)
#  include <windows.h>
#else
#  include <fcntl.h>
#  include <unistd.h>
#  include <cerrno>
#endif

namespace {

#if defined(Q_OS_WIN)
const qintptr noHandle = qintptr(INVALID_HANDLE_VALUE);

qintptr handleOf(const QFile& file)
{
    const HANDLE handle = CreateFileW(
        reinterpret_cast<const wchar_t*>(QDir::toNativeSeparators(file.fileName()).utf16()),
        GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
        OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    return qintptr(handle);
}

void closeHandle(qintptr handle)
{
    CloseHandle(HANDLE(handle));
}

bool writeAt(qintptr handle, qint64 offset, const char* data, qint64 length)
{
    while (length > 0) {
        OVERLAPPED at = {};
        at.Offset = DWORD(offset);
        at.OffsetHigh = DWORD(offset >> 32);
        DWORD written = 0;
        const DWORD piece = DWORD(qMin<qint64>(length, 1 << 30));
        if (!WriteFile(HANDLE(handle), data, piece, &written, &at) || written == 0)
            return false;
        data += written;
        offset += written;
        length -= written;
    }
    return true;
}
#else
const qintptr noHandle = -1;

qintptr handleOf(const QFile& file)
{
    return file.handle() < 0 ? noHandle : ::fcntl(file.handle(), F_DUPFD_CLOEXEC, 0);
}

void closeHandle(qintptr handle)
{
    ::close(int(handle));
}

bool writeAt(qintptr handle, qint64 offset, const char* data, qint64 length)
{
    while (length > 0) {
        const ssize_t written = ::pwrite(int(handle), data, size_t(length), off_t(offset));
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return false;
        data += written;
        offset += written;
        length -= written;
    }
    return true;
}
#endif

} // namespace

std::shared_ptr<const ZnBodySink> ZnBodySink::onFile(const QFile& file, qint64 offset)
{
    const qintptr handle = file.isOpen() ? handleOf(file) : noHandle;
    if (handle == noHandle)
        return nullptr;
    return std::shared_ptr<const ZnBodySink>(new ZnBodySink(handle, offset));
}

ZnBodySink::ZnBodySink(qintptr handle, qint64 offset) : m_handle(handle), m_offset(offset) {}

ZnBodySink::~ZnBodySink()
{
    closeHandle(m_handle);
}

bool ZnBodySink::write(qint64 position, const char* data, qint64 length) const
{
    return writeAt(m_handle, m_offset + position, data, length);
}
