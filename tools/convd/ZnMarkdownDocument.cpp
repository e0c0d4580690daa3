/*
 * Turns Markdown into a title and a body of HTML by way of a cmark-gfm syntax tree. Text goes into
 * the parser piece by piece; finish() closes it, takes over the tree and prunes the raw HTML, and
 * only then do title() and bodyHtml() have something to read. The renderer writes no heading ids,
 * so they are worked out from the tree and set into the rendered text afterwards, matched by
 * position. The parser is kept after parsing because rendering asks it for its extensions.
 */
#include "ZnMarkdownDocument.h"

#include "ZnHeadingIds.h"
#include "ZnHtml.h"

#include <cmark-gfm-core-extensions.h>
#include <cmark-gfm-extension_api.h>
#include <cmark-gfm.h>

#include <QRegularExpression>
#include <QStringList>
#include <QVector>

#include <algorithm>
#include <initializer_list>

namespace {

constexpr const char* extensionNames[] = {"table", "strikethrough", "autolink", "tasklist"};
// CMARK_OPT_UNSAFE stays off, and raw HTML is taken out of the tree before rendering (see
// removeRawHtml()).
constexpr int options = CMARK_OPT_DEFAULT | CMARK_OPT_VALIDATE_UTF8 | CMARK_OPT_FOOTNOTES;

// Walks the whole subtree, so text inside emphasis or links counts too; a heading broken over two
// lines, "One" and "Two", gives "One Two".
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

// Every node of the given types, in document order.
QVector<cmark_node*> nodesOf(cmark_node* root, std::initializer_list<cmark_node_type> types)
{
    QVector<cmark_node*> nodes;
    cmark_iter* iterator = cmark_iter_new(root);
    for (cmark_event_type event = cmark_iter_next(iterator); event != CMARK_EVENT_DONE;
         event = cmark_iter_next(iterator)) {
        cmark_node* node = cmark_iter_get_node(iterator);
        const bool wanted = std::find(types.begin(), types.end(), cmark_node_get_type(node)) != types.end();
        // A container is reported on entry and on exit; taking both would list each heading twice.
        if (event == CMARK_EVENT_ENTER && wanted)
            nodes.append(node);
    }
    cmark_iter_free(iterator);
    return nodes;
}

// Heading tags as the renderer writes them; the document's own text can hold no tag, as
// raw HTML is gone and every other "<" is escaped.
QString withHeadingIds(const QString& html, const QStringList& ids)
{
    // Matches only bare tags, which is what the renderer writes as long as the options ask for no
    // source positions.
    static const QRegularExpression headingTag(QStringLiteral("<h([1-6])>"));
    QString result;
    result.reserve(html.size() + ids.size() * 16);
    int copied = 0;
    int index = 0;
    // The nth tag belongs to the nth id, so ids needs an entry for every heading, empty where the
    // tag is to stay as it is.
    for (auto tags = headingTag.globalMatch(html); tags.hasNext() && index < ids.size(); ++index) {
        const QRegularExpressionMatch tag = tags.next();
        result += html.midRef(copied, tag.capturedStart() - copied);
        // Both values go into one arg() call, so a %1 within an id is not taken for a placeholder.
        result += ids.at(index).isEmpty()
                      ? tag.captured()
                      : QStringLiteral("<h%1 id=\"%2\">").arg(tag.captured(1), ZnHtml::escape(ids.at(index)));
        copied = tag.capturedEnd();
    }
    result += html.midRef(copied);
    return result;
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
    // The lookup by name below finds only registered extensions, so this comes first.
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
    // A piece may end in mid-line: the parser keeps the beginning until the rest arrives.
    cmark_parser_feed(m_parser.get(), utf8.constData(), static_cast<size_t>(utf8.size()));
}

void ZnMarkdownDocument::finish()
{
    m_root.reset(cmark_parser_finish(m_parser.get()));
    removeRawHtml();
}

// Left in, a comment would stand for each tag, and Qt's rich text drops the space that
// follows one: "raw <b>bold</b> and" would read "raw boldand".
void ZnMarkdownDocument::removeRawHtml()
{
    // The nodes are collected before the first is freed, as freeing them under a running iterator
    // could leave it on dead memory. Both types are leaves, so freeing one cannot take another in
    // the list with it.
    for (cmark_node* node : nodesOf(m_root.get(), {CMARK_NODE_HTML_BLOCK, CMARK_NODE_HTML_INLINE})) {
        cmark_node_unlink(node);
        cmark_node_free(node);
    }
}

QString ZnMarkdownDocument::title() const
{
    if (!m_root)
        return QString();
    const QVector<cmark_node*> headings = nodesOf(m_root.get(), {CMARK_NODE_HEADING});
    return headings.isEmpty() ? QString() : literalText(headings.first());
}

QString ZnMarkdownDocument::bodyHtml() const
{
    if (!m_root)
        return QString();
    cmark_mem* memory = cmark_get_default_mem_allocator();
    // Tables and the other extensions need their list again to be rendered. The buffer comes from
    // this allocator and has to go back to it.
    char* html = cmark_render_html_with_mem(m_root.get(), options, cmark_parser_get_syntax_extensions(m_parser.get()),
                                            memory);
    const QString body = QString::fromUtf8(html);
    memory->free(html);
    return withHeadingIds(body, headingIds());
}

QStringList ZnMarkdownDocument::headingIds() const
{
    // Needs the tree, which bodyHtml() has checked for.
    ZnHeadingIds ids;
    QStringList headings;
    for (cmark_node* heading : nodesOf(m_root.get(), {CMARK_NODE_HEADING}))
        headings.append(ids.next(literalText(heading)));
    return headings;
}
