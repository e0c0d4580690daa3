#pragma once

#include <QtGlobal>

class QFileDevice;

// Large writes into a new file go to the system in pieces of 256 KiB. The file cache takes
// the pages of a write in runs as large as the write, up to 2 MiB, and a virtual machine
// that hands free memory back to its host has handed back the large free runs: filling one
// costs the host's time for each of its pages, while small runs are mostly still at hand.
// On one such machine 512 MiB written 4 MiB at a time took 1.8-2.2 s against 0.15 s, and a
// 512 MiB upload took 2.0 s with the service writing a mebibyte at a time against 0.9 s with
// 256 KiB. Elsewhere the pieces cost nothing measurable.
namespace ZnFileWrites {

constexpr qint64 pieceBytes = 256 * 1024;

// False unless all length bytes were written.
bool writeAll(QFileDevice& file, const char* data, qint64 length);

} // namespace ZnFileWrites
