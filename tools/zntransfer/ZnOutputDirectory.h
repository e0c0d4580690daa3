#pragma once

#include <QString>

// The directory --output-dir names. It may be missing, with any of its parents, and is made
// (as mkdir -p would) only once a run is going to write into it, so that a run refused as a
// whole leaves nothing behind.
class ZnOutputDirectory
{
public:
    // Why the path cannot be or become a directory: it, or the nearest parent that exists, is
    // something else. Empty when it can.
    static QString unusableReason(const QString& path);
    // Makes the directory and its missing parents; the error says which one failed and why.
    static bool make(const QString& path, QString* error);

private:
    static bool exists(const QString& path);
    static bool makeOne(const QString& path, QString* error);
};
