#pragma once

#include <QString>

// What every HTML result shares: the page around the content and the escaping of text.
class ZnHtml
{
public:
    // The page up to and including <body>; an empty title becomes "Document".
    static QString pageStart(const QString& title = QString());
    static QString pageEnd();
    // Text made safe to stand in an element or an attribute value. Control characters other
    // than tab and line breaks are not allowed in HTML and become U+FFFD.
    static QString escape(const QString& text);
};
