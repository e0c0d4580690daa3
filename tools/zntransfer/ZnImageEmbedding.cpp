/*
 * Rewrites a document so that the image files it names stand in it as data: URLs. embed() has the
 * Markdown or HTML scanner list the references, sorts them, and copies the document across in
 * pieces, putting a URL where each accepted name stood. imageBytes() alone decides whether a name
 * may be taken; a refused image keeps its text and adds a line to notEmbedded. Positions found in
 * the Latin-1 text index the original bytes directly, so scanning and copying must work on the
 * same unchanged document.
 */
#include "ZnImageEmbedding.h"

#include "ZnDataImage.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSet>
#include <QUrl>

#include <algorithm>

namespace {

// Documents are read as Latin-1, so that every index is a byte offset and the document's
// bytes, whatever its encoding, come out as they went in.
QString asLatin1(const QByteArray& bytes)
{
    return QString::fromLatin1(bytes);
}

// A name as written, Latin-1 for its UTF-8 bytes, to the path it means.
QString pathName(const QString& written)
{
    // toLatin1() gives back the document's own bytes, which are then percent-decoded and read as
    // UTF-8: "a%20b.png" becomes "a b.png".
    return QUrl::fromPercentEncoding(written.toLatin1());
}

QString withoutAngleBrackets(const QString& destination)
{
    return destination.startsWith(QLatin1Char('<')) ? destination.mid(1, destination.size() - 2) : destination;
}

// Labels match whatever their case and runs of white space: "My  Logo" and "my logo" give one key.
QString labelKey(const QString& label)
{
    return label.simplified().toCaseFolded();
}

QString megabytes(qint64 bytes)
{
    return QStringLiteral("%1 MiB").arg(bytes / (1024 * 1024));
}

} // namespace

bool ZnImageEmbedding::handles(const QString& type)
{
    static const QStringList types{QStringLiteral("md"), QStringLiteral("markdown"), QStringLiteral("html"),
                                   QStringLiteral("htm")};
    return types.contains(type);
}

ZnImageEmbedding::Result ZnImageEmbedding::embed(const QByteArray& document, const QString& type,
                                                 const QString& directory)
{
    const QString text = asLatin1(document);
    const bool markdown = type == QLatin1String("md") || type == QLatin1String("markdown");
    QList<Reference> references = markdown ? markdownReferences(text) : htmlReferences(text);
    // The Markdown scanner lists inline images first and definitions after them, but the copying
    // below only moves forward, so the references must be in document order.
    std::sort(references.begin(), references.end(),
              [](const Reference& a, const Reference& b) { return a.start < b.start; });

    Result result;
    qint64 budget = ZnDataImage::maxDocumentBytes;
    int copied = 0;
    for (const Reference& reference : qAsConst(references)) {
        // A reference that starts inside text already replaced is dropped; an image that is a
        // data: URL already stays, and is not reported.
        if (reference.start < copied || reference.name.startsWith(QLatin1String("data:"), Qt::CaseInsensitive))
            continue;
        QString why;
        const QByteArray bytes = imageBytes(reference.name, directory, budget, &why);
        if (bytes.isEmpty()) {
            result.notEmbedded.append(QStringLiteral("%1 (%2)").arg(reference.name, why));
            continue;
        }
        // The budget counts the bytes of the image files, not the length of their URLs, and an
        // image named twice is charged twice.
        budget -= bytes.size();
        // With copied at 0 and a reference at 10 of length 5, bytes 0 to 9 are copied, the URL
        // follows, and copied becomes 15.
        result.document += document.mid(copied, reference.start - copied);
        const QByteArray url = ZnDataImage::url(bytes);
        // An HTML reference spans its quotes, if it had any, so they are written anew here.
        result.document += markdown ? url : '"' + url + '"';
        copied = reference.start + reference.length;
    }
    result.document += document.mid(copied);
    return result;
}

// Inline images, ![alt](path "title"), and the link reference definitions that images use,
// [label]: path, with ![alt][label], ![label][] or ![label].
QList<ZnImageEmbedding::Reference> ZnImageEmbedding::markdownReferences(const QString& text)
{
    static const QRegularExpression inlineImage(QStringLiteral("!\\[[^\\]\\n]*\\]\\(\\s*(<[^<>\\n]*>|[^\\s()<>]+)"));
    static const QRegularExpression labelledImage(QStringLiteral("!\\[([^\\]\\n]*)\\](?:\\[([^\\]\\n]*)\\])?"));
    static const QRegularExpression definition(
        QStringLiteral("^ {0,3}\\[([^\\]\\n]+)\\]:[ \\t]*\\n?[ \\t]*(<[^<>\\n]*>|\\S+)"),
        QRegularExpression::MultilineOption);
    const QList<QPair<int, int>> code = codeRanges(text);
    const auto inCode = [&code](int at) {
        return std::any_of(code.cbegin(), code.cend(),
                           [at](const QPair<int, int>& range) { return at >= range.first && at < range.second; });
    };
    QList<Reference> references;
    for (auto images = inlineImage.globalMatch(text); images.hasNext();) {
        const QRegularExpressionMatch image = images.next();
        if (!inCode(image.capturedStart()))
            references.append(destination(image, 1));
    }
    QSet<QString> imageLabels;
    for (auto images = labelledImage.globalMatch(text); images.hasNext();) {
        const QRegularExpressionMatch image = images.next();
        // "![Logo][]" and "![Logo]" leave the second group empty, so the first is the label;
        // "![x][logo]" uses "logo".
        imageLabels.insert(labelKey(image.captured(2).isEmpty() ? image.captured(1) : image.captured(2)));
    }
    for (auto definitions = definition.globalMatch(text); definitions.hasNext();) {
        const QRegularExpressionMatch match = definitions.next();
        if (imageLabels.contains(labelKey(match.captured(1))) && !inCode(match.capturedStart()))
            references.append(destination(match, 2));
    }
    return references;
}

// Fenced code blocks and code spans, as [start, end) ranges: an image written there is text
// to be shown, and stays as it is.
QList<QPair<int, int>> ZnImageEmbedding::codeRanges(const QString& text)
{
    // The closing fence must repeat the opening run, so a block opened with four backticks goes on
    // past a line of three to its closing four.
    static const QRegularExpression fence(
        QStringLiteral("^ {0,3}(`{3,}|~{3,})[^\\n]*\\n(?:.*?\\n)?(?: {0,3}\\1[`~]*[ \\t]*(?:\\n|$)|\\z)"),
        QRegularExpression::MultilineOption | QRegularExpression::DotMatchesEverythingOption);
    static const QRegularExpression span(QStringLiteral("(`+)(?!`)(?:(?!\\n[ \\t]*\\n).)*?(?<!`)\\1(?!`)"),
                                         QRegularExpression::DotMatchesEverythingOption);
    QList<QPair<int, int>> ranges;
    for (auto blocks = fence.globalMatch(text); blocks.hasNext();) {
        const QRegularExpressionMatch block = blocks.next();
        ranges.append({block.capturedStart(), block.capturedEnd()});
    }
    for (auto spans = span.globalMatch(text); spans.hasNext();) {
        const QRegularExpressionMatch match = spans.next();
        // Backticks within a fenced block are no spans of their own, so the blocks must be in the
        // list before this loop.
        const bool inBlock = std::any_of(ranges.cbegin(), ranges.cend(), [&match](const QPair<int, int>& range) {
            return match.capturedStart() >= range.first && match.capturedStart() < range.second;
        });
        if (!inBlock)
            ranges.append({match.capturedStart(), match.capturedEnd()});
    }
    return ranges;
}

// A Markdown destination: where it stands and the path it names.
ZnImageEmbedding::Reference ZnImageEmbedding::destination(const QRegularExpressionMatch& match, int group)
{
    // Position and length cover the destination as written, the name is what it means:
    // "<a%20b.png>" has length 11 and names "a b.png", and its brackets go when it is replaced.
    return {match.capturedStart(group), match.capturedLength(group),
            pathName(withoutAngleBrackets(match.captured(group)))};
}

// The src of every <img>, quoted or not; the new value is always quoted.
QList<ZnImageEmbedding::Reference> ZnImageEmbedding::htmlReferences(const QString& text)
{
    // The white space required before src keeps data-src from matching, and [^>] keeps the search
    // within one tag.
    static const QRegularExpression source(
        QStringLiteral("<img\\b[^>]*?\\ssrc\\s*=\\s*(\"[^\"]*\"|'[^']*'|[^\\s\"'>]+)"),
        QRegularExpression::CaseInsensitiveOption);
    QList<Reference> references;
    for (auto images = source.globalMatch(text); images.hasNext();) {
        const QRegularExpressionMatch image = images.next();
        QString value = image.captured(1);
        if (value.startsWith(QLatin1Char('"')) || value.startsWith(QLatin1Char('\'')))
            value = value.mid(1, value.size() - 2);
        value.replace(QLatin1String("&amp;"), QLatin1String("&"));
        references.append({image.capturedStart(1), image.capturedLength(1), pathName(value.trimmed())});
    }
    return references;
}

// Checks the name as text first, then where it leads on disk, then the content, so nothing is
// opened for a name that is refused by its form or its place.
QByteArray ZnImageEmbedding::imageBytes(const QString& name, const QString& directory, qint64 budget, QString* why)
{
    static const QRegularExpression scheme(QStringLiteral("^[A-Za-z][A-Za-z0-9+.-]*:"));
    if (name.isEmpty() || scheme.match(name).hasMatch() || name.startsWith(QLatin1String("//"))) {
        *why = QStringLiteral("not a file beside the document");
        return QByteArray();
    }
    // Query and fragment are cut off, and cleaning leaves ".." only at the front:
    // "img/../a.png?v=2" becomes "a.png", while "img/../../a.png" becomes "../a.png" and is
    // refused.
    const QString relative = QDir::cleanPath(name.section(QLatin1Char('?'), 0, 0).section(QLatin1Char('#'), 0, 0));
    const bool climbs = relative == QLatin1String("..") || relative.startsWith(QLatin1String("../"));
    if (QDir::isAbsolutePath(relative) || climbs) {
        *why = QStringLiteral("outside the document's folder");
        return QByteArray();
    }
    // Both paths are compared with their symbolic links resolved; otherwise a document folder
    // itself reached through a link would refuse its own images.
    const QString root = QFileInfo(directory).canonicalFilePath();
    const QFileInfo file(QDir(directory).filePath(relative));
    const QString target = file.canonicalFilePath();
    if (target.isEmpty()) {
        *why = QStringLiteral("no such file");
        return QByteArray();
    }
    // The slash matters: without it a root of "/doc" would also accept "/docs/a.png".
    if (!target.startsWith(root + QLatin1Char('/'))) {
        *why = QStringLiteral("a link out of the document's folder");
        return QByteArray();
    }
    if (!QFileInfo(target).isFile()) {
        *why = QStringLiteral("not a regular file");
        return QByteArray();
    }
    QFile image(target);
    if (!image.open(QIODevice::ReadOnly)) {
        *why = QStringLiteral("cannot be read");
        return QByteArray();
    }
    // Reading one byte past the smaller bound shows that a file is too large without reading it
    // whole: with 100 bytes of budget left at most 101 are read, and 101 means refusal.
    const QByteArray bytes = image.read(qMin(ZnDataImage::maxBytes, budget) + 1);
    if (bytes.size() > ZnDataImage::maxBytes) {
        *why = QStringLiteral("larger than %1").arg(megabytes(ZnDataImage::maxBytes));
        return QByteArray();
    }
    if (bytes.size() > budget) {
        *why = QStringLiteral("past the %1 of images a document may carry")
                   .arg(megabytes(ZnDataImage::maxDocumentBytes));
        return QByteArray();
    }
    if (ZnDataImage::mediaType(bytes).isEmpty()) {
        *why = QStringLiteral("not a PNG, JPEG or GIF image");
        return QByteArray();
    }
    return bytes;
}
