#pragma once

#include <QHash>
#include <QString>
#include <QStringList>

// The inline part of the small Markdown dialect the service understands: `code`, **strong**,
// *emphasis* and _emphasis_. Everything else is text, escaped for HTML.
class ZnMarkdownInline
{
public:
    static QString render(const QString& text);

private:
    explicit ZnMarkdownInline(const QString& text);

    QString spans(int from, int to);
    QStringList markersAt(int position) const;
    bool opens(const QString& marker, int position, int to) const;
    bool closes(const QString& marker, int position) const;
    int closer(const QString& marker, int from, int to);
    static QString element(const QString& marker);

    const QString& m_text;
    // Where a search for a marker's closer last ran off the end of the text: an opener after
    // that point need not search again, which keeps unmatched markers from costing O(n²).
    QHash<QString, int> m_noCloserFrom;
};
