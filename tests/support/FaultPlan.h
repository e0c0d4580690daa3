#pragma once

#include "support/TestServer.h"

#include <QList>
#include <QMutex>
#include <QMutexLocker>
#include <QRegularExpression>

namespace zntest {

// Faults put between a client and the service on a TestServer: chosen requests of a kind
// (method and path pattern) meet a fault instead of the service's answer, or after it;
// every other request gets the service's answer.
class FaultPlan
{
public:
    enum class Fault {
        DropBeforeApplied,      // the service never acts on it; the answer breaks off
        DropAfterApplied,       // the service acts on it; its answer breaks off
        Unavailable,            // 503 without "Retry-After"
        UnavailableRetryAfter,  // 503 with "Retry-After: 1"
        UnavailableFor20s,      // 503 with "Retry-After: 20"
        Late,                   // the service's answer, 5 s late
        CutMidway,              // the service's answer, its body cut off about halfway
    };

    static constexpr int every = -1;

    explicit FaultPlan(TestServer& server)
        : m_server(server)
    {
        m_server.intercept([this](const RecordedRequest& request, const Handler& routed) {
            return answer(request, routed);
        });
    }
    ~FaultPlan() { m_server.intercept(nullptr); }
    FaultPlan(const FaultPlan&) = delete;
    FaultPlan& operator=(const FaultPlan&) = delete;

    // The requests of the kind from the nth on (1: the first), `count` of them in a row, or
    // every one from there.
    void add(const QByteArray& method, const QString& pathPattern, Fault fault, int nth = 1,
             int count = 1)
    {
        QMutexLocker lock(&m_mutex);
        m_entries.append({method, QRegularExpression(QRegularExpression::anchoredPattern(pathPattern)),
                          fault, nth, count, 0});
    }

    int faultsMet() const
    {
        QMutexLocker lock(&m_mutex);
        return m_met;
    }

private:
    struct Entry
    {
        QByteArray method;
        QRegularExpression path;
        Fault fault;
        int nth;
        int count;
        int seen;
    };

    static ScriptedResponse unavailable(const QByteArray& retryAfter)
    {
        ScriptedResponse reply = ScriptedResponse::json({{QStringLiteral("msg"), QStringLiteral("draining")}}, 503);
        if (!retryAfter.isEmpty())
            reply.headers.append({"Retry-After", retryAfter});
        return reply;
    }

    ScriptedResponse answer(const RecordedRequest& request, const Handler& routed)
    {
        Fault fault;
        if (!faultFor(request, &fault))
            return routed(request);
        switch (fault) {
        case Fault::DropBeforeApplied: {
            ScriptedResponse reply = ScriptedResponse::json({{QStringLiteral("msg"), QStringLiteral("cut off")}});
            reply.dropConnection = true;
            return reply;
        }
        case Fault::DropAfterApplied: {
            ScriptedResponse reply = routed(request);
            reply.dropConnection = true;
            return reply;
        }
        case Fault::Unavailable:
            return unavailable(QByteArray());
        case Fault::UnavailableRetryAfter:
            return unavailable("1");
        case Fault::UnavailableFor20s:
            return unavailable("20");
        case Fault::Late: {
            ScriptedResponse reply = routed(request);
            reply.delayMs = 5000;
            return reply;
        }
        case Fault::CutMidway:
            return cutMidway(routed(request));
        }
        return routed(request);
    }

    // Small pieces, so that the cut falls inside the body of even a short answer.
    static ScriptedResponse cutMidway(ScriptedResponse reply)
    {
        const QByteArray body = reply.body;
        auto streamed = std::make_shared<StreamedBody>();
        streamed->length = body.size();
        streamed->cutAfter = body.size() / 2;
        streamed->bytesAt = [body](qint64 offset, qint64 maxLength) {
            return body.mid(int(offset), int(qMin<qint64>(maxLength, 512)));
        };
        reply.streamed = streamed;
        return reply;
    }

    bool faultFor(const RecordedRequest& request, Fault* fault)
    {
        QMutexLocker lock(&m_mutex);
        for (Entry& entry : m_entries) {
            if (entry.method != request.method
                || !entry.path.match(QString::fromLatin1(request.path)).hasMatch())
                continue;
            const int index = ++entry.seen;
            if (index >= entry.nth && (entry.count == every || index < entry.nth + entry.count)) {
                *fault = entry.fault;
                ++m_met;
                return true;
            }
        }
        return false;
    }

    TestServer& m_server;
    mutable QMutex m_mutex;
    QList<Entry> m_entries;
    int m_met = 0;
};

} // namespace zntest
