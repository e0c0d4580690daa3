#pragma once

#include <QByteArray>
#include <QVector>

class ZnOutputFile;

// The file structure of a PDF: numbered objects written one after another, then the
// cross-reference table with each object's byte offset, and the trailer. Objects may be
// written in any order, so a document can be streamed and its page tree written last.
class ZnPdfWriter
{
public:
    explicit ZnPdfWriter(ZnOutputFile& output);

    int reserveObject();
    void writeObject(int number, const QByteArray& body);
    void writeStream(int number, const QByteArray& data);
    // Every reserved object must have been written.
    void finish(int catalog);

private:
    void append(const QByteArray& bytes);
    void startObject(int number);

    ZnOutputFile& m_output;
    qint64 m_offset = 0;
    QVector<qint64> m_offsets;  // by object number - 1
};
