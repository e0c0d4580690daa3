/*
 * Fills in a reply whose body comes from memory or from a file: setContent() and setFile() each
 * clear the other's source, so the last call decides.
 */
#include "ZnHttpResponse.h"

void ZnHttpResponse::setHeader(const QByteArray& name, const QByteArray& value)
{
    // Header names ignore case, so "etag" replaces the value of "ETag".
    for (QPair<QByteArray, QByteArray>& header : headers) {
        if (header.first.compare(name, Qt::CaseInsensitive) == 0) {
            header.second = value;
            return;
        }
    }
    headers.append({name, value});
}

void ZnHttpResponse::setContent(const QByteArray& content, const QByteArray& type)
{
    file.reset();
    body = content;
    contentType = type;
}

void ZnHttpResponse::setFile(const QString& path, qint64 offset, qint64 length, const QByteArray& type)
{
    body.clear();
    file = FileSlice{path, offset, length};
    contentType = type;
}

qint64 ZnHttpResponse::bodyLength() const
{
    return file ? file->length : body.size();
}
