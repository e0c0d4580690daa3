#pragma once

#include <QByteArray>
#include <QString>

#include <ostream>
#include <vector>

// Documents whose bytes contradict their suffix, for the checks of the command line and of
// the service alike: what each is, and what its suffix claims.
namespace zntest {

struct MismatchedDocument
{
    const char* name;
    QByteArray bytes;
    const char* suffix;
    const char* found;    // what the refusal says the bytes are
    const char* claimed;  // what it says the suffix is for
};

inline std::ostream& operator<<(std::ostream& stream, const MismatchedDocument& row)
{
    return stream << row.name;
}

inline std::vector<MismatchedDocument> mismatchedDocuments()
{
    const QByteArray png("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16);
    return {
        {"pngNamedText", png, "txt", "a PNG image", "text"},
        {"docxNamedMarkdown", QByteArray("PK\x03\x04\x14\0\x06\0word/document.xml", 25), "md",
         "a ZIP-based office document", "text"},
        {"jpegNamedHtml", QByteArray("\xFF\xD8\xFF\xE0\0\x10JFIF", 10), "html", "a JPEG image", "text"},
        {"gifNamedCsv", "GIF89a\x01\x00\x01\x00", "csv", "a GIF image", "text"},
        {"pdfNamedMarkdown", "%PDF-1.7\n%\xE2\xE3\n", "md", "a PDF document", "text"},
        {"oleDocumentNamedText", QByteArray("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1\0\0", 10), "txt",
         "an OLE office document", "text"},
        {"nulBytesNamedText", QByteArray("\x01\0\0\x02 no text \0\0\x7F", 15), "txt", "binary data", "text"},
        {"textNamedDocx", "plain words, no document", "docx", "text", "a ZIP-based office document"},
        {"textNamedXls", "name,city\n", "xls", "text", "an OLE office document"},
        {"pngNamedPdf", png, "pdf", "a PNG image", "a PDF document"},
        {"pdfNamedPng", "%PDF-1.4\n", "png", "a PDF document", "a PNG image"},
    };
}

// The refusal names both: "a PNG image, but .txt is for text".
inline QString mismatchText(const MismatchedDocument& row)
{
    return QStringLiteral("%1, but .%2 is for %3")
        .arg(QString::fromLatin1(row.found), QString::fromLatin1(row.suffix), QString::fromLatin1(row.claimed));
}

} // namespace zntest
