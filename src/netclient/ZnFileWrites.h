#pragma once

#include <QtGlobal>

class QFileDevice;

// Large writes into a new file go to the system in pieces of at most a mebibyte. A write of
// 2 MiB or more has the file cache take its pages in large runs, and a virtual machine that
// hands free memory back to its host has handed back just such runs: filling them costs the
// host's time for every page. On one such machine 512 MiB written 4 MiB at a time took
// 1.8-2.2 s, a mebibyte at a time 0.13 s; elsewhere the pieces cost nothing measurable.
namespace ZnFileWrites {

constexpr qint64 pieceBytes = 1024 * 1024;

// False unless all length bytes were written.
bool writeAll(QFileDevice& file, const char* data, qint64 length);

} // namespace ZnFileWrites
