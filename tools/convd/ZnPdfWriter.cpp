/*
 * Writes a PDF front to back and counts the bytes as they go, so that the cross-reference table
 * needs no second look at the file. A number is reserved first, its offset is noted when its
 * object starts, and finish() comes last. Write errors stay with the output file.
 */
#include "ZnPdfWriter.h"

#include "ZnOutputFile.h"

ZnPdfWriter::ZnPdfWriter(ZnOutputFile& output) : m_output(output)
{
    // The comment of high bytes tells transfer programs that the file is binary.
    append(QByteArrayLiteral("%PDF-1.4\n%\xE2\xE3\xCF\xD3\n"));
}

int ZnPdfWriter::reserveObject()
{
    // -1 holds the place until the object starts. Numbers begin at 1, since entry 0 heads the
    // table's free list.
    m_offsets.append(-1);
    return m_offsets.size();
}

void ZnPdfWriter::writeObject(int number, const QByteArray& body)
{
    startObject(number);
    append(body + QByteArrayLiteral("\nendobj\n"));
}

void ZnPdfWriter::writeStream(int number, const QByteArray& data)
{
    startObject(number);
    append("<< /Length " + QByteArray::number(data.size()) + " >>\nstream\n");
    append(data);
    append(QByteArrayLiteral("\nendstream\nendobj\n"));
}

void ZnPdfWriter::finish(int catalog)
{
    const qint64 tableOffset = m_offset;
    QByteArray table = "xref\n0 " + QByteArray::number(m_offsets.size() + 1) + "\n";
    // Every entry is exactly 20 bytes long, its line end included.
    table += QByteArrayLiteral("0000000000 65535 f\r\n");
    // The header takes 15 bytes, so the first object written is listed as "0000000015 00000 n".
    for (const qint64 offset : qAsConst(m_offsets))
        table += QByteArray::number(offset).rightJustified(10, '0') + QByteArrayLiteral(" 00000 n\r\n");
    table += "trailer\n<< /Size " + QByteArray::number(m_offsets.size() + 1) + " /Root "
             + QByteArray::number(catalog) + " 0 R >>\nstartxref\n" + QByteArray::number(tableOffset)
             + "\n%%EOF\n";
    append(table);
}

void ZnPdfWriter::append(const QByteArray& bytes)
{
    m_output.write(bytes);
    m_offset += bytes.size();
}

void ZnPdfWriter::startObject(int number)
{
    m_offsets[number - 1] = m_offset;
    append(QByteArray::number(number) + " 0 obj\n");
}
