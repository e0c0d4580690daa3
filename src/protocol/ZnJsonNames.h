#pragma once

#include <QByteArray>

// Whether every object in a JSON text names each of its members once. Qt's JSON parser
// keeps the last of the members of one name and leaks the arrays and objects of the
// others, even when the text fails to parse further on: a service could make each reply
// cost the host's process megabytes. Reads any text, JSON or not; nesting deeper than
// the parser takes counts as not unique.
class ZnJsonNames
{
public:
    static constexpr int MAX_DEPTH = 1024;

    static bool areUnique(const QByteArray& text);

private:
    // The position of the quote that closes the string opening at start, or -1.
    static int endOfString(const QByteArray& text, int start);
    // A member name's UTF-8 bytes, its escapes resolved.
    static QByteArray nameOf(const QByteArray& quoted);
};
