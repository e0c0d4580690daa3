#pragma once

#include <QHash>
#include <QSet>
#include <QString>

// The ids a document's headings get, by GitHub's rule, so that links written for GitHub
// ("[see](#getting-started)") find their heading: lower case, spaces become hyphens, other
// punctuation goes; a repeated heading gets "-1", "-2" and so on.
class ZnHeadingIds
{
public:
    // The id of the next heading, given its text; empty when nothing of the text is left.
    QString next(const QString& headingText);

    static QString slug(const QString& headingText);

private:
    QSet<QString> m_taken;
    QHash<QString, int> m_repeats;
};
