#pragma once

#include <QFile>
#include <QString>

#include <memory>

class QTextCodec;
class QTextDecoder;
struct ZnConversionContext;

// A text document read a piece at a time, so that documents of any size convert in bounded
// memory. The encoding is never guessed silently: a byte order mark says UTF-8 or UTF-16;
// without one, text with a NUL in every other byte is UTF-16, a document that is valid
// UTF-8 throughout is read as UTF-8, any other as
// Windows-1252, and the job's log says which. Every read reports how much of the file has
// been consumed.
class ZnTextSource
{
public:
    explicit ZnTextSource(const ZnConversionContext& context);
    ~ZnTextSource();

    // Opens the document and settles its encoding; false when it cannot be read, or when
    // the job was cancelled while the document was being looked through.
    bool open();
    bool atEnd() const;
    bool failed() const;
    QString encodingName() const { return m_encodingName; }
    qint64 size() const { return m_size; }

    // The next piece of the text, line breaks included.
    QString readChunk();

private:
    bool chooseEncoding();
    bool isValidUtf8();
    void useCodec(const char* codecName, int byteOrderMarkLength, const QString& encodingName);

    static constexpr qint64 chunkBytes = 64 * 1024;

    const ZnConversionContext& m_context;
    QFile m_file;
    std::unique_ptr<QTextDecoder> m_decoder;
    QString m_encodingName;
    qint64 m_size = 0;
    bool m_failed = false;
};
