#pragma once

#include <QFile>
#include <QString>

#include <memory>

class QTextDecoder;
struct ZnConversionContext;

// A text document read as UTF-8, a piece at a time, so that documents of any size convert
// in bounded memory. Every read reports how much of the file has been consumed.
class ZnTextSource
{
public:
    explicit ZnTextSource(const ZnConversionContext& context);
    ~ZnTextSource();

    bool open();
    bool atEnd() const;
    bool failed() const;

    // The next piece of the text, line breaks included.
    QString readChunk();
    // The next line without its line break. A line longer than maxLineBytes comes in parts,
    // so one huge line cannot exhaust memory. False at the end of the document.
    bool readLine(QString* line);

private:
    QString decode(const QByteArray& bytes);

    static constexpr qint64 chunkBytes = 64 * 1024;
    static constexpr qint64 maxLineBytes = 1024 * 1024;

    const ZnConversionContext& m_context;
    QFile m_file;
    std::unique_ptr<QTextDecoder> m_decoder;
    qint64 m_size = 0;
    bool m_failed = false;
};
