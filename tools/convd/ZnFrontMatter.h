#pragma once

#include <QString>

// The YAML block a Markdown document may open with, between a "---" line and a "---" or
// "..." line: not part of the text, but where the document gives its title. The document
// passes through in pieces; what comes out is the document without that block.
class ZnFrontMatter
{
public:
    // A block longer than this is no front matter but a document that opens with a rule.
    static constexpr int maxBlockCharacters = 64 * 1024;

    // The document's text, as far as it is known to follow the block.
    QString feed(const QString& piece);
    // The rest of the text, held back while it might still have been the block.
    QString finish();

    // The block's "title", empty when it has none (or there is no block).
    QString title() const { return m_title; }

private:
    enum class State { FirstLine, InBlock, Text };

    QString releaseHeld();
    void readBlock(const QStringList& lines);
    static QString scalar(QString value);

    State m_state = State::FirstLine;
    QString m_held;
    QString m_title;
};
