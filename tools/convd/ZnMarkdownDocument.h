#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <memory>

struct cmark_node;
struct cmark_parser;

// A Markdown document read with cmark-gfm: CommonMark with GitHub's tables, strikethrough,
// autolinks, task lists and footnotes; headings get GitHub's ids (see ZnHeadingIds). Raw
// HTML in the document is left out of the result, so that what a client uploads cannot put
// scripts into a page someone opens.
class ZnMarkdownDocument
{
public:
    ZnMarkdownDocument();
    ~ZnMarkdownDocument();
    ZnMarkdownDocument(const ZnMarkdownDocument&) = delete;
    ZnMarkdownDocument& operator=(const ZnMarkdownDocument&) = delete;

    // The document's text in pieces, as UTF-8; then finish() once.
    void feed(const QByteArray& utf8);
    void finish();

    // The plain text of the first heading; empty when the document has none.
    QString title() const;
    // The document as the content of an HTML <body>.
    QString bodyHtml() const;

private:
    void removeRawHtml();
    QStringList headingIds() const;

    struct ParserDeleter
    {
        void operator()(cmark_parser* parser) const;
    };
    struct NodeDeleter
    {
        void operator()(cmark_node* node) const;
    };

    std::unique_ptr<cmark_parser, ParserDeleter> m_parser;
    std::unique_ptr<cmark_node, NodeDeleter> m_root;
};
