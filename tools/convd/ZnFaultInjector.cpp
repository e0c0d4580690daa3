#include "ZnFaultInjector.h"

#include "ZnHttpReply.h"

#include <QThread>

#include <httplib.h>

#include <memory>

void ZnFaultInjector::beforeHandler(const ZnFault& fault, httplib::Request& request)
{
    if (fault.action == ZnFault::Action::Delay)
        QThread::msleep(static_cast<unsigned long>(fault.value));
    else if (fault.action == ZnFault::Action::IgnoreRange)
        request.headers.erase("Range");
}

void ZnFaultInjector::afterHandler(const ZnFault& fault, httplib::Response& response)
{
    switch (fault.action) {
    case ZnFault::Action::Status:
        return ZnHttpReply::failure(response, fault.value, QStringLiteral("an injected fault"));
    case ZnFault::Action::Drop:
        return sendAtMost(response, 0);
    case ZnFault::Action::Cut:
        return sendAtMost(response, (response.content_provider_ ? response.content_length_ : response.body.size()) / 2);
    case ZnFault::Action::Malformed:
        response.content_provider_ = nullptr;
        return response.set_content("{\"progress\": 5, \"fileid\": [", "application/json");
    case ZnFault::Action::Empty:
        response.content_provider_ = nullptr;
        return response.set_content(std::string(), "application/json");
    case ZnFault::Action::Delay:
    case ZnFault::Action::IgnoreRange:
        return;
    }
}

// The headers announce the whole body; the connection is dropped after the given number
// of its bytes.
void ZnFaultInjector::sendAtMost(httplib::Response& response, size_t bytesBeforeDrop)
{
    if (response.content_provider_) {
        auto original = std::make_shared<httplib::ContentProvider>(std::move(response.content_provider_));
        response.content_provider_ = [original, bytesBeforeDrop](size_t offset, size_t length, httplib::DataSink& sink) {
            if (offset >= bytesBeforeDrop)
                return false;
            return (*original)(offset, std::min(length, bytesBeforeDrop - offset), sink);
        };
        return;
    }
    const auto body = std::make_shared<std::string>(std::move(response.body));
    const std::string type = response.get_header_value("Content-Type");
    response.body.clear();
    response.headers.erase("Content-Type");
    response.set_content_provider(body->size(), type.c_str(),
                                  [body, bytesBeforeDrop](size_t offset, size_t length, httplib::DataSink& sink) {
                                      if (offset >= bytesBeforeDrop)
                                          return false;
                                      return sink.write(body->data() + offset,
                                                        std::min(length, bytesBeforeDrop - offset));
                                  });
}
