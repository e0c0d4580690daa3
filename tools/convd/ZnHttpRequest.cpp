/*
 * Looks up parts of a request; what is missing reads as empty, so only hasHeader() tells an absent
 * header from an empty one.
 */
#include "ZnHttpRequest.h"

QString ZnHttpRequest::header(const char* name) const
{
    return QString::fromUtf8(headers.value(QByteArray(name).toLower()));
}

bool ZnHttpRequest::hasHeader(const char* name) const
{
    return headers.contains(QByteArray(name).toLower());
}

QString ZnHttpRequest::parameter(const char* name) const
{
    return parameters.value(QLatin1String(name));
}

QString ZnHttpRequest::pathSegment(int index) const
{
    return pathSegments.value(index);
}

QString ZnHttpRequest::pathTail() const
{
    // Without a slash, lastIndexOf() gives -1 and the whole path is returned.
    return path.mid(path.lastIndexOf(QLatin1Char('/')) + 1);
}
