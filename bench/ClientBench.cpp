/*
 * Builds upload and download requests by index and has run() send them one at a time, measuring
 * wall and CPU time around the whole series. Each public method supplies two functions: one makes
 * the request for an index, the other judges its reply. The manager's finished signal drives the
 * series: a good reply triggers the next request, while a bad one or the last one quits the local
 * event loop. The same manager serves all runs of one object, so a later run may find state it has
 * kept.
 */
#include "ClientBench.h"

#include "netclient/ZnBodySink.h"
#include "netclient/ZnBodySource.h"

#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>

#include <sys/resource.h>

namespace {

double cpuSeconds(int who)
{
    rusage usage{};
    getrusage(who, &usage);
    // Microseconds are divided as a double, so fractions of a second are kept: 2 s and 500,000 us
    // give 2.5.
    const auto seconds = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

} // namespace

double processCpuSeconds()
{
    return cpuSeconds(RUSAGE_SELF);
}

double childrenCpuSeconds()
{
    return cpuSeconds(RUSAGE_CHILDREN);
}

ClientBench::Measurement ClientBench::upload(const QByteArray& data, int blockSize)
{
    // Rounds up so that a partial last block counts. Ten bytes in blocks of 4 give (10 + 3) / 4 =
    // 3 blocks, the last holding 10 - 8 = 2 bytes. blockSize must be above zero.
    const int count = static_cast<int>((data.size() + blockSize - 1) / blockSize);
    return run(
        count,
        [&](int index) {
            const int offset = index * blockSize;
            // Shares the caller's bytes: no copy of the block is made.
            const QByteArray block = QByteArray::fromRawData(data.constData() + offset,
                                                             qMin(blockSize, data.size() - offset));
            ZnNetworkRequest post = request(
                ZnNetworkRequest::Post,
                {{QStringLiteral("Content-Type"), QStringLiteral("application/octet-stream")}});
            // The block only points into data, which stays valid because run() does not return
            // before the series has ended.
            post.setBody(block);
            // Sent as the module sends its blocks: one the service recognises again.
            post.setRepeatable(true);
            return post;
        },
        [](const ZnNetworkReply& reply, int) {
            return reply.getError() == 0 && reply.getHTTPStatusCode() == 200;
        });
}

ClientBench::Measurement ClientBench::download(qint64 total, int rangeSize)
{
    const int count = static_cast<int>((total + rangeSize - 1) / rangeSize);
    // Full ranges except perhaps the last: with a total of 10 and ranges of 4, the lengths are 4,
    // 4 and 2.
    const auto lengthAt = [=](int index) {
        return qMin<qint64>(rangeSize, total - qint64(index) * rangeSize);
    };
    return run(
        count,
        [&](int index) {
            const qint64 first = qint64(index) * rangeSize;
            // The end of an HTTP range is inclusive, hence the -1: index 2 of that example asks
            // for bytes=8-9.
            const QString range = QStringLiteral("bytes=%1-%2").arg(first).arg(first + lengthAt(index) - 1);
            ZnNetworkRequest get = request(ZnNetworkRequest::Get, {{QStringLiteral("Range"), range}});
            get.setReplyLimit(lengthAt(index));
            return get;
        },
        [&](const ZnNetworkReply& reply, int index) {
            // A 200 would mean the range was ignored and the whole content sent, so only 206 with
            // the exact length passes.
            return reply.getError() == 0 && reply.getHTTPStatusCode() == 206
                   && reply.getData().size() == lengthAt(index);
        });
}

ClientBench::Measurement ClientBench::uploadFiles(const QStringList& blocks)
{
    return run(
        static_cast<int>(blocks.size()),
        [&](int index) {
            QFile block(blocks.at(index));
            block.open(QIODevice::ReadOnly);
            ZnNetworkRequest post = request(
                ZnNetworkRequest::Post,
                {{QStringLiteral("Content-Type"), QStringLiteral("application/octet-stream")}});
            post.setBodySource(ZnBodySource::ofFile(block, 0, block.size()));
            post.setRepeatable(true);
            return post;
        },
        [](const ZnNetworkReply& reply, int) {
            return reply.getError() == 0 && reply.getHTTPStatusCode() == 200;
        });
}

// The ranges go as the module's do: each one written into the file at its place as it
// arrives, on the network thread.
ClientBench::Measurement ClientBench::downloadInto(qint64 total, int rangeSize, const QFile& destination)
{
    const int count = static_cast<int>((total + rangeSize - 1) / rangeSize);
    const auto lengthAt = [=](int index) {
        return qMin<qint64>(rangeSize, total - qint64(index) * rangeSize);
    };
    return run(
        count,
        [&](int index) {
            const qint64 first = qint64(index) * rangeSize;
            const QString range = QStringLiteral("bytes=%1-%2").arg(first).arg(first + lengthAt(index) - 1);
            ZnNetworkRequest get = request(ZnNetworkRequest::Get, {{QStringLiteral("Range"), range}});
            get.setReplyLimit(lengthAt(index));
            // The sink starts at the range's own offset, so each reply lands at its place in the
            // file.
            get.setBodySink(ZnBodySink::onFile(destination, first));
            return get;
        },
        [&](const ZnNetworkReply& reply, int index) {
            // The body went to the file, so the length is judged by the bytes sunk and not by the
            // reply's data.
            return reply.getError() == 0 && reply.getHTTPStatusCode() == 206 && !reply.sinkFailed()
                   && reply.getSunkBytes() == lengthAt(index);
        });
}

// The functions are used by reference and the lambda refers to locals, which holds because this
// method waits in the loop. At least one request is expected, as the first goes out before any
// count is compared.
ClientBench::Measurement ClientBench::run(int count, const RequestAt& requestAt, const Check& check)
{
    Measurement measured;
    QEventLoop loop;
    int next = 0;
    bool ok = true;
    const QMetaObject::Connection connection = QObject::connect(
        &m_manager, &ZnNetworkManager::finished, &loop, [&](const ZnNetworkReply& reply) {
            // With one request in flight, the reply belongs to the index before next. After the
            // first reply next is 1, so index 0 is checked.
            ok = ok && check(reply, next - 1);
            if (!ok || next == count) {
                loop.quit();
                return;
            }
            m_manager.request(requestAt(next++));
        });
    const double cpuBefore = processCpuSeconds();
    QElapsedTimer clock;
    clock.start();
    m_manager.request(requestAt(next++));
    loop.exec();
    measured.seconds = clock.nsecsElapsed() / 1e9;
    // Includes whatever other threads of the process used meanwhile, such as a server running in
    // the same process.
    measured.cpuSeconds = processCpuSeconds() - cpuBefore;
    measured.ok = ok;
    // The manager outlives this call, and the next run connects a handler of its own.
    QObject::disconnect(connection);
    return measured;
}

ZnNetworkRequest ClientBench::request(ZnNetworkRequest::Method method,
                                      const QMap<QString, QVariant>& headers) const
{
    return ZnNetworkRequest(QStringLiteral("bench"), m_url, method, headers);
}
