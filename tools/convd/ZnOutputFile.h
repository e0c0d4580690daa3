#pragma once

#include "ZnConversionOutcome.h"
#include "ZnLimitedFile.h"

struct ZnConversionContext;

// The file a converter writes its result to, no larger than the job's limit. A write error
// sticks, so a converter writes its parts without checking each one and asks once, at the
// end, how it went.
class ZnOutputFile
{
public:
    explicit ZnOutputFile(const ZnConversionContext& context);

    bool open();
    void write(const QByteArray& bytes);
    void write(const QString& text);
    bool failed() const { return m_failed; }
    // For libraries that write the result themselves.
    QIODevice* device() { return &m_file; }
    // Flushes and closes; success when every write and the close succeeded.
    ZnConversionOutcome finish();

private:
    ZnLimitedFile m_file;
    bool m_failed = false;
};
