#pragma once

#include <QByteArray>
#include <QMap>
#include <QString>
#include <QUrl>
#include <QVariant>

#include <memory>
#include <optional>

class ZnBodySink;
class ZnBodySource;

// What to send: method, URL, headers and an optional body. Header values may be strings,
// byte arrays or integers; each is written as its text.
class ZnNetworkRequest
{
public:
    enum Method { Get = 2, Put = 3, Post = 4, Delete = 5 };

    // name: the builder's, which names the request's kind.
    ZnNetworkRequest(const QString& name, const QUrl& url, Method method,
                     const QMap<QString, QVariant>& headers);

    // The bytes are implicitly shared: handing them over copies no data.
    void setBody(const QByteArray& body) { m_body = body; }
    // The body is read from the source as it goes out, in place of any bytes given.
    void setBodySource(std::shared_ptr<const ZnBodySource> source) { m_bodySource = std::move(source); }
    const std::shared_ptr<const ZnBodySource>& bodySource() const { return m_bodySource; }
    // The most reply-body bytes this request accepts; 0 means the client's default cap.
    // A reply that brings more is aborted and ends with QNetworkReply::ProtocolFailure.
    void setReplyLimit(qint64 bytes) { m_replyLimit = bytes; }
    qint64 replyLimit() const { return m_replyLimit; }
    // Whether the request may go out again when an attempt fails before a complete answer.
    // GET, PUT and DELETE may, as HTTP defines them; a POST only when its caller knows the
    // service takes a repeat as the same request. One that may not is never sent twice once
    // it may have reached the service.
    void setRepeatable(bool repeatable) { m_repeatable = repeatable; }
    // The body of a 2xx answer goes into the sink as it arrives, never into memory, and the
    // reply carries its byte count instead; other answers are kept as ever. The reply limit
    // holds for the sink's bytes too. A sink that fails ends the request at once, for good.
    void setBodySink(std::shared_ptr<const ZnBodySink> sink) { m_bodySink = std::move(sink); }
    const std::shared_ptr<const ZnBodySink>& bodySink() const { return m_bodySink; }
    bool isRepeatable() const { return m_repeatable.value_or(m_method != Post); }

    const QString& name() const { return m_name; }
    const QUrl& url() const { return m_url; }
    Method method() const { return m_method; }
    const QMap<QString, QVariant>& headers() const { return m_headers; }
    bool hasBody() const { return m_body.has_value() || m_bodySource; }
    QByteArray body() const { return m_body.value_or(QByteArray()); }

private:
    QString m_name;
    QUrl m_url;
    Method m_method;
    QMap<QString, QVariant> m_headers;
    std::optional<QByteArray> m_body;
    qint64 m_replyLimit = 0;
    std::optional<bool> m_repeatable;
    std::shared_ptr<const ZnBodySink> m_bodySink;
    std::shared_ptr<const ZnBodySource> m_bodySource;
};
