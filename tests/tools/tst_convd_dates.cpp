#include "ZnHttpRequest.h"
#include "ZnSignatureCheck.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDateTime>
#include <QMessageAuthenticationCode>
#include <QProcess>
#include <QStringList>

#include <atomic>
#include <thread>
#include <vector>

// Nothing in this program reads or writes a date before the child's threads do: Qt sets its
// calendars up at their first use, and that first use is what the child tries.

namespace {

const QString accessKey = QStringLiteral("dates-access");
const QString secretKey = QStringLiteral("dates-secret-0123456789");
const QString clientType = QStringLiteral("tez-personal-pc");
const QString path = QStringLiteral("/api/v5/query/J1");
const QString date = QStringLiteral("Wed, 01 Jul 2026 12:00:00 GMT");

// The client's side of the signature, written from the protocol.
QByteArray authorization()
{
    const QStringList parts{QStringLiteral("get"), path, date, clientType};
    const QByteArray digest = QMessageAuthenticationCode::hash(parts.join(QLatin1Char('&')).toLower().toUtf8(),
                                                               secretKey.toUtf8(), QCryptographicHash::Sha1);
    return "TEZ:" + accessKey.toUtf8() + ':' + digest.toHex().toBase64();
}

ZnHttpRequest signedQuery()
{
    ZnHttpRequest request;
    request.method = "GET";
    request.path = path;
    request.headers = {{"client-type", clientType.toUtf8()}, {"client-chan", "c"},    {"client-lang", "l"},
                       {"cookie", "tez_sid=1"},              {"date", date.toUtf8()}, {"uri", path.toUtf8()},
                       {"authorization", authorization()}};
    return request;
}

} // namespace

// Runs only in a child process started by the test below: sixteen of the service's threads
// check the dates of their first requests at once.
TEST(ConvdFirstDates, DISABLED_OfManyRequestsAtOnceChild)
{
    const ZnHttpRequest request = signedQuery();
    const ZnSignatureCheck check(accessKey, secretKey);
    std::atomic<bool> start{false};
    std::atomic<int> refused{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 16; ++i) {
        threads.emplace_back([&] {
            while (!start) {
            }
            const QDateTime now(QDate(2026, 7, 1), QTime(12, 1), Qt::UTC);
            if (!check.failure(request, now).isEmpty())
                ++refused;
        });
    }
    start = true;
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(refused, 0);
}

// Tasks side by side send their first requests to a fresh service at the same moment. Each
// try needs a process of its own; one whose threads race refuses a good date, or crashes,
// in about one process of fifteen.
TEST(ConvdFirstDates, OfManyRequestsAtOnceAreAllRead)
{
    for (int run = 0; run < 60; ++run) {
        QProcess child;
        child.setProcessChannelMode(QProcess::MergedChannels);
        child.start(QCoreApplication::applicationFilePath(),
                    {QStringLiteral("--gtest_also_run_disabled_tests"),
                     QStringLiteral("--gtest_filter=ConvdFirstDates.DISABLED_OfManyRequestsAtOnceChild")});
        ASSERT_TRUE(child.waitForFinished(30000));
        const QByteArray output = child.readAll();
        ASSERT_EQ(child.exitStatus(), QProcess::NormalExit) << "try " << run << ": " << output.toStdString();
        ASSERT_EQ(child.exitCode(), 0) << "try " << run << ": " << output.toStdString();
        ASSERT_TRUE(output.contains("[  PASSED  ] 1 test")) << output.toStdString();
    }
}
