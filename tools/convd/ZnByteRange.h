#pragma once

#include <QByteArray>
#include <QString>

// The part of a result a download asks for with "Range: bytes=first-last" (also "first-"
// and "-suffixLength"). A range that runs past the end is cut at the end; one that starts
// past it, is reversed or malformed cannot be satisfied. A request without a range, and any
// request for an empty file, which no range can describe, gets the whole file.
class ZnByteRange
{
public:
    enum class Kind { Whole, Slice, Unsatisfiable };

    static ZnByteRange parse(const QString& header, qint64 size);

    Kind kind() const { return m_kind; }
    qint64 first() const { return m_first; }
    qint64 last() const { return m_last; }
    qint64 length() const { return m_last - m_first + 1; }
    // The Content-Range value of the reply: "bytes 0-99/1000", or "bytes */1000".
    QByteArray contentRange(qint64 size) const;

private:
    ZnByteRange(Kind kind, qint64 first, qint64 last);
    static ZnByteRange slice(qint64 first, qint64 last, qint64 size);

    Kind m_kind;
    qint64 m_first;
    qint64 m_last;
};
