#pragma once

#include <QMutex>
#include <QString>

// The service's log: one line per request and per finished job, on stderr, for a program
// that runs the service itself. An embedded service keeps quiet. Lines never carry a secret:
// callers write what was asked and how it went, never headers. Safe to use from any thread.
class ZnServiceLog
{
public:
    explicit ZnServiceLog(bool enabled);

    bool enabled() const { return m_enabled; }
    void write(const QString& line) const;

private:
    const bool m_enabled;
    mutable QMutex m_mutex;  // keeps lines whole when threads write at once
};
