#pragma once

#include <QByteArray>
#include <QString>

// What a document's first bytes say it is, held against what its suffix says. A picture,
// PDF or office file named as text would convert into a page of garbage, and text named as
// one of those fails deep inside a converter; both are better refused at once. Text is
// what holds no NUL byte, or UTF-16: with a byte order mark, or plainly so, a NUL in every
// other byte.
class ZnContentSniffer
{
public:
    // How much of a document the checks look at.
    static constexpr qint64 sniffBytes = 64 * 1024;

    enum class Utf16 { No, LittleEndian, BigEndian };

    // Empty when the start of the document agrees with its suffix, or either says nothing
    // this class knows; else what each says, as "a PNG image, but .txt is for text".
    static QString contradiction(const QByteArray& start, const QString& suffix);
    // The same for a file; empty too when it cannot be read, which its reader reports.
    static QString fileContradiction(const QString& path, const QString& suffix);
    // UTF-16 without a byte order mark: every Latin-1 character leaves its NUL byte on the
    // same side of its pair, and text holds no other NUL.
    static Utf16 plainUtf16(const QByteArray& start);

private:
    static QString contentKind(const QByteArray& start);
    static QString suffixKind(const QString& suffix);
};
