/*
 * Gives positioned reads and writes on a file through a handle separate from the QFile's. Each
 * platform supplies the same few functions: one obtains the handle, one closes it, and two move
 * some bytes at an offset. The shared loop in all() repeats the latter until the whole length is
 * done, so callers see only success or failure.
 */
#include "netclient/ZnFileHandle.h"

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

qintptr handleOf(const QFile& file, ZnFileHandle::Access access)
{
    // Opens the file a second time by its name. Sharing reads and writes keeps this from clashing
    // with the access the QFile already has, and sharing deletion lets the file be renamed or
    // removed while the handle is open.
    const HANDLE handle = CreateFileW(
        reinterpret_cast<const wchar_t*>(QDir::toNativeSeparators(file.fileName()).utf16()),
        access == ZnFileHandle::Read ? GENERIC_READ : GENERIC_WRITE,
        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
        FILE_ATTRIBUTE_NORMAL, nullptr);
    return qintptr(handle);
}

void closeHandle(qintptr handle)
{
    CloseHandle(HANDLE(handle));
}

OVERLAPPED at(qint64 offset)
{
    OVERLAPPED position = {};
    // The offset travels as two 32-bit halves: 4294967301 becomes 5 with a high part of 1.
    position.Offset = DWORD(offset);
    position.OffsetHigh = DWORD(offset >> 32);
    return position;
}

DWORD piece(qint64 length)
{
    // The system call takes a 32-bit count, so one call moves at most 1 GiB and all() asks again
    // for the rest.
    return DWORD(qMin<qint64>(length, 1 << 30));
}

qint64 readSome(qintptr handle, qint64 offset, char* data, qint64 length)
{
    OVERLAPPED position = at(offset);
    DWORD moved = 0;
    return ReadFile(HANDLE(handle), data, piece(length), &moved, &position) ? qint64(moved) : -1;
}

qint64 writeSome(qintptr handle, qint64 offset, const char* data, qint64 length)
{
    OVERLAPPED position = at(offset);
    DWORD moved = 0;
    return WriteFile(HANDLE(handle), data, piece(length), &moved, &position) ? qint64(moved) : -1;
}
#else
const qintptr noHandle = -1;

qintptr handleOf(const QFile& file, ZnFileHandle::Access)
{
    // The duplicate keeps the access mode the QFile was opened with, so the access asked for is
    // not used here. It also shares the file position, which pread and pwrite neither use nor
    // move.
    return file.handle() < 0 ? noHandle : ::fcntl(file.handle(), F_DUPFD_CLOEXEC, 0);
}

void closeHandle(qintptr handle)
{
    ::close(int(handle));
}

template <typename Call>
qint64 unlessInterrupted(Call call)
{
    for (;;) {
        const ssize_t moved = call();
        // EINTR means a signal came before any byte moved, so the same call can simply be
        // repeated.
        if (moved >= 0 || errno != EINTR)
            return qint64(moved);
    }
}

qint64 readSome(qintptr handle, qint64 offset, char* data, qint64 length)
{
    return unlessInterrupted([=] { return ::pread(int(handle), data, size_t(length), off_t(offset)); });
}

qint64 writeSome(qintptr handle, qint64 offset, const char* data, qint64 length)
{
    return unlessInterrupted([=] { return ::pwrite(int(handle), data, size_t(length), off_t(offset)); });
}
#endif

// A call that moves nothing before the end fails: the file holds fewer bytes, or takes no
// more.
template <typename Byte, typename Some>
bool all(qint64 offset, Byte* data, qint64 length, Some some)
{
    // If 10 bytes are wanted and 6 move, the next call asks for 4 at an offset 6 further on. A
    // length of 0 succeeds without a call.
    while (length > 0) {
        const qint64 moved = some(offset, data, length);
        if (moved <= 0)
            return false;
        data += moved;
        offset += moved;
        length -= moved;
    }
    return true;
}

} // namespace

ZnFileHandle::ZnFileHandle(const QFile& file, Access access)
    : m_handle(file.isOpen() ? handleOf(file, access) : noHandle)
{
}

ZnFileHandle::~ZnFileHandle()
{
    if (isValid())
        closeHandle(m_handle);
}

bool ZnFileHandle::isValid() const
{
    return m_handle != noHandle;
}

bool ZnFileHandle::readAt(qint64 offset, char* data, qint64 length) const
{
    return isValid() && all(offset, data, length, [this](qint64 at, char* into, qint64 count) {
               return readSome(m_handle, at, into, count);
           });
}

bool ZnFileHandle::writeAt(qint64 offset, const char* data, qint64 length) const
{
    return isValid() && all(offset, data, length, [this](qint64 at, const char* from, qint64 count) {
               return writeSome(m_handle, at, from, count);
           });
}
