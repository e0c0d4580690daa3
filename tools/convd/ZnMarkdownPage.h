#pragma once

#include "ZnConversionOutcome.h"

#include <QString>

#include <optional>

class ZnTextSource;
struct ZnConversionContext;

// A Markdown document made into a complete HTML page, titled as its front matter says or
// else after its first heading. The document is parsed whole, so its size is bounded.
class ZnMarkdownPage
{
public:
    static constexpr qint64 maxDocumentBytes = 64 * 1024 * 1024;

    // Reads and parses the document; an outcome when that ends the conversion early.
    std::optional<ZnConversionOutcome> read(ZnTextSource& source, const ZnConversionContext& context);

    QString title() const { return m_title; }
    QString html() const;

private:
    QString m_title;
    QString m_body;
};
