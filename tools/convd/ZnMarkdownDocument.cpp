#include "ZnMarkdownDocument.h"

#include <cmark-gfm-core-extensions.h>
#include <cmark-gfm-extension_api.h>
#include <cmark-gfm.h>

namespace {

constexpr const char* extensionNames[] = {"table", "strikethrough", "autolink", "tasklist"};
// CMARK_OPT_UNSAFE stays off: raw HTML becomes a comment saying it was left out.
constexpr int options = CMARK_OPT_DEFAULT | CMARK_OPT_VALIDATE_UTF8;

QString literalText(cmark_node* heading)
{
    QString text;
    cmark_iter* iterator = cmark_iter_new(heading);
    for (cmark_event_type event = cmark_iter_next(iterator); event != CMARK_EVENT_DONE;
         event = cmark_iter_next(iterator)) {
        cmark_node* node = cmark_iter_get_node(iterator);
        const cmark_node_type type = cmark_node_get_type(node);
        if (event != CMARK_EVENT_ENTER)
            continue;
        if (type == CMARK_NODE_TEXT || type == CMARK_NODE_CODE)
            text += QString::fromUtf8(cmark_node_get_literal(node));
        else if (type == CMARK_NODE_SOFTBREAK || type == CMARK_NODE_LINEBREAK)
            text += QLatin1Char(' ');
    }
    cmark_iter_free(iterator);
    return text.simplified();
}

} // namespace

void ZnMarkdownDocument::ParserDeleter::operator()(cmark_parser* parser) const
{
    cmark_parser_free(parser);
}

void ZnMarkdownDocument::NodeDeleter::operator()(cmark_node* node) const
{
    cmark_node_free(node);
}

ZnMarkdownDocument::ZnMarkdownDocument()
{
    cmark_gfm_core_extensions_ensure_registered();
    m_parser.reset(cmark_parser_new(options));
    for (const char* name : extensionNames) {
        if (cmark_syntax_extension* extension = cmark_find_syntax_extension(name))
            cmark_parser_attach_syntax_extension(m_parser.get(), extension);
    }
}

ZnMarkdownDocument::~ZnMarkdownDocument() = default;

void ZnMarkdownDocument::feed(const QByteArray& utf8)
{
    cmark_parser_feed(m_parser.get(), utf8.constData(), static_cast<size_t>(utf8.size()));
}

void ZnMarkdownDocument::finish()
{
    m_root.reset(cmark_parser_finish(m_parser.get()));
}

QString ZnMarkdownDocument::title() const
{
    if (!m_root)
        return QString();
    QString title;
    cmark_iter* iterator = cmark_iter_new(m_root.get());
    for (cmark_event_type event = cmark_iter_next(iterator); event != CMARK_EVENT_DONE && title.isNull();
         event = cmark_iter_next(iterator)) {
        cmark_node* node = cmark_iter_get_node(iterator);
        if (event == CMARK_EVENT_ENTER && cmark_node_get_type(node) == CMARK_NODE_HEADING)
            title = literalText(node);
    }
    cmark_iter_free(iterator);
    return title;
}

QString ZnMarkdownDocument::bodyHtml() const
{
    if (!m_root)
        return QString();
    cmark_mem* memory = cmark_get_default_mem_allocator();
    char* html = cmark_render_html_with_mem(m_root.get(), options, cmark_parser_get_syntax_extensions(m_parser.get()),
                                            memory);
    const QString body = QString::fromUtf8(html);
    memory->free(html);
    return body;
}
