#pragma once

#include <QByteArray>
#include <QDeadlineTimer>
#include <QList>
#include <QPair>
#include <QString>

#include <functional>
#include <optional>

// A reply as the endpoints write it: a status, headers and a body held in memory or read
// from a slice of a file as the connection takes it. A reply may instead ask to be held:
// the request then waits, without a thread, until its condition holds or its deadline has
// passed, and its handler runs once more to write the answer (or the hold's own finish).
struct ZnHttpResponse
{
    struct FileSlice
    {
        QString path;
        qint64 offset = 0;
        qint64 length = 0;
    };
    struct Hold
    {
        QDeadlineTimer deadline;
        std::function<bool()> ready;  // checked whenever something may have changed
        bool counted = true;          // counts against the bound of held requests
        // When set, the held request is answered by it, not by its handler running again:
        // for work that went on elsewhere while the request was held.
        std::function<void(ZnHttpResponse& response)> finish;
    };

    int status = 200;
    QList<QPair<QByteArray, QByteArray>> headers;
    QByteArray contentType;
    QByteArray body;
    std::optional<FileSlice> file;  // instead of body
    bool closeConnection = false;
    std::optional<qint64> dropAfterBytes;  // the connection ends after this many body bytes
    bool hangUp = false;  // the connection ends before any byte of the reply is sent
    std::optional<Hold> hold;

    void setHeader(const QByteArray& name, const QByteArray& value);
    void setContent(const QByteArray& content, const QByteArray& type);
    void setFile(const QString& path, qint64 offset, qint64 length, const QByteArray& type);
    qint64 bodyLength() const;
};
