/*
 * Supplies the fixed text around a page's content and escapes what is placed in it. pageStart()
 * escapes the title itself, so callers pass it raw; escaped beforehand, an "&" would show as
 * "&amp;".
 */
#include "ZnHtml.h"

QString ZnHtml::pageStart(const QString& title)
{
    // The page declares UTF-8, so it must be written out in that encoding.
    return QStringLiteral("<!DOCTYPE html>\n<html>\n<head>\n<meta charset=\"utf-8\" />\n<title>%1</title>\n"
                          "</head>\n<body>\n")
        .arg(escape(title.isEmpty() ? QStringLiteral("Document") : title));
}

QString ZnHtml::pageEnd()
{
    return QStringLiteral("</body>\n</html>\n");
}

QString ZnHtml::escape(const QString& text)
{
    QString escaped;
    // The extra eighth is only a guess at the room entities take; the string still grows when it
    // is exceeded.
    escaped.reserve(text.size() + text.size() / 8);
    for (const QChar c : text) {
        switch (c.unicode()) {
        case '&':
            escaped += QLatin1String("&amp;");
            break;
        case '<':
            escaped += QLatin1String("&lt;");
            break;
        case '>':
            escaped += QLatin1String("&gt;");
            break;
        case '"':
            escaped += QLatin1String("&quot;");
            break;
        case '\'':
            escaped += QLatin1String("&#39;");
            break;
        case '\t':
        case '\n':
        case '\r':
            escaped += c;
            break;
        default:
            escaped += c.unicode() < 0x20 || c.unicode() == 0x7f ? QChar(QChar::ReplacementCharacter) : c;
        }
    }
    return escaped;
}
