#pragma once

#include <QString>

// The private profile an office conversion starts from, seeded so that the suite loads
// nothing a document links to (images, sections, OLE objects, external data) and runs no
// macro: a second line of defence beside the sandbox, which keeps files and network out of
// reach anyway.
class ZnOfficeProfile
{
public:
    // Writes the settings into a new profile at directory; false when that fails.
    static bool seed(const QString& directory);
};
