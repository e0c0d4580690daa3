#pragma once

#include <QByteArray>
#include <QtGlobal>

struct ZnDownloadRange;

// The "Content-Range" of a partial reply, "bytes first-last/total" with a total of "*"
// when the service does not know it. A partial reply is written only when its header
// names exactly the range asked for: the bytes would otherwise land at the wrong place.
class ZnContentRange
{
public:
    static constexpr qint64 UNKNOWN_TOTAL = -1;

    // An invalid range when the header is missing or not of that form.
    static ZnContentRange parse(const QByteArray& header);
    // "bytes */0": what a server answers, with 416, for a range of a file without bytes.
    static bool namesAnEmptyFile(const QByteArray& header);

    bool isValid() const { return m_valid; }
    qint64 first() const { return m_first; }
    qint64 last() const { return m_last; }
    qint64 total() const { return m_total; }

    // For a file of known size: the range asked for and that size as the total. For a file
    // of unknown size: the body's bytes from the first position asked for, within the range.
    bool describes(const ZnDownloadRange& asked, qint64 fileSize, qint64 bodyLength) const;

private:
    bool m_valid = false;
    qint64 m_first = 0;
    qint64 m_last = 0;
    qint64 m_total = UNKNOWN_TOTAL;
};
