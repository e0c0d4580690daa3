/*
 * Looks a format up in a fixed list by exact match, in lower case and without a dot: "md" is text,
 * "MD" and ".md" are not.
 */
#include "ZnOutputFormat.h"

#include <QStringList>

bool ZnOutputFormat::isText(const QString& format)
{
    static const QStringList textFormats{
        QStringLiteral("txt"),  QStringLiteral("html"), QStringLiteral("htm"), QStringLiteral("md"),
        QStringLiteral("markdown"), QStringLiteral("csv"), QStringLiteral("json"), QStringLiteral("xml"),
        QStringLiteral("svg"),
    };
    return textFormats.contains(format);
}
