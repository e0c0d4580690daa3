/*
 * Writes prefixed UTF-8 lines to stderr, flushed one by one; a disabled log returns before
 * formatting, and formatting happens outside the lock.
 */
#include "ZnServiceLog.h"

#include <QMutexLocker>

#include <cstdio>

ZnServiceLog::ZnServiceLog(bool enabled) : m_enabled(enabled) {}

void ZnServiceLog::write(const QString& line) const
{
    if (!m_enabled)
        return;
    const QByteArray text = QStringLiteral("zn-convd: %1\n").arg(line).toUtf8();
    QMutexLocker lock(&m_mutex);
    std::fwrite(text.constData(), 1, static_cast<size_t>(text.size()), stderr);
    std::fflush(stderr);
}
