/*
 * Feeds the text through the front matter reader into the Markdown parser, chunk by chunk, and
 * sets title and body only when the whole document has been read; after an early outcome both stay
 * as they were.
 */
#include "ZnMarkdownPage.h"

#include "ZnConversionContext.h"
#include "ZnFrontMatter.h"
#include "ZnHtml.h"
#include "ZnMarkdownDocument.h"
#include "ZnTextSource.h"

std::optional<ZnConversionOutcome> ZnMarkdownPage::read(ZnTextSource& source, const ZnConversionContext& context)
{
    if (source.size() > maxDocumentBytes)
        return ZnConversionOutcome::failure(
            QStringLiteral("too_large"),
            QStringLiteral("a Markdown document may take at most %1 bytes").arg(maxDocumentBytes));
    ZnMarkdownDocument markdown;
    ZnFrontMatter frontMatter;
    while (!source.atEnd()) {
        if (context.isCancelled())
            return ZnConversionOutcome::cancelled();
        markdown.feed(frontMatter.feed(source.readChunk()).toUtf8());
    }
    // Text the front matter reader may still hold has to reach the parser before that is closed.
    markdown.feed(frontMatter.finish().toUtf8());
    markdown.finish();
    if (context.isCancelled())
        return ZnConversionOutcome::cancelled();
    m_title = frontMatter.title().isEmpty() ? markdown.title() : frontMatter.title();
    m_body = markdown.bodyHtml();
    return std::nullopt;
}

QString ZnMarkdownPage::html() const
{
    return ZnHtml::pageStart(m_title) + m_body + ZnHtml::pageEnd();
}
