#include "netclient/ZnBodySource.h"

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
        GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
        OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    return qintptr(handle);
}

void closeHandle(qintptr handle)
{
    CloseHandle(HANDLE(handle));
}

bool readAt(qintptr handle, qint64 offset, char* data, qint64 length)
{
    while (length > 0) {
        OVERLAPPED at = {};
        at.Offset = DWORD(offset);
        at.OffsetHigh = DWORD(offset >> 32);
        DWORD got = 0;
        const DWORD piece = DWORD(qMin<qint64>(length, 1 << 30));
        if (!ReadFile(HANDLE(handle), data, piece, &got, &at) || got == 0)
            return false;
        data += got;
        offset += got;
        length -= got;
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

bool readAt(qintptr handle, qint64 offset, char* data, qint64 length)
{
    while (length > 0) {
        const ssize_t got = ::pread(int(handle), data, size_t(length), off_t(offset));
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return false;
        data += got;
        offset += got;
        length -= got;
    }
    return true;
}
#endif

} // namespace

std::shared_ptr<const ZnBodySource> ZnBodySource::ofFile(const QFile& file, qint64 offset, qint64 length)
{
    const qintptr handle = file.isOpen() && offset >= 0 && length >= 0 ? handleOf(file) : noHandle;
    if (handle == noHandle)
        return nullptr;
    return std::shared_ptr<const ZnBodySource>(new ZnBodySource(handle, offset, length));
}

ZnBodySource::ZnBodySource(qintptr handle, qint64 offset, qint64 length)
    : m_handle(handle), m_offset(offset), m_length(length)
{
}

ZnBodySource::~ZnBodySource()
{
    closeHandle(m_handle);
}

bool ZnBodySource::read(qint64 position, char* data, qint64 length) const
{
    return position >= 0 && length >= 0 && position + length <= m_length
           && readAt(m_handle, m_offset + position, data, length);
}
