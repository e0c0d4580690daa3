#include "support/TableRows.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QObject>
#include <QProcess>
#include <QThread>
#include <QTimer>

#include <thread>

// The test support's message handler, seen from outside: a child run of this program
// makes Qt warn of a real fault, and the run must fail; an ordinary warning must not fail
// it and still reach the output. (A blocking call into the caller's own thread is not
// among the rows: after its warning Qt waits for ever.)

namespace {

const char* const faultVariable = "ZN_FAULT_WARNINGS_CHILD_FAULT";

enum class Fault { None, MissingSignal, ChildInAnotherThread, TimerFromAnotherThread, OrdinaryWarning };

void commit(Fault fault)
{
    switch (fault) {
    case Fault::None:
        break;
    case Fault::MissingSignal: {
        QObject object;
        QObject::connect(&object, SIGNAL(noSuchSignal()), &object, SLOT(deleteLater()));
        break;
    }
    case Fault::ChildInAnotherThread: {
        QThread elsewhere;
        QObject parent;
        parent.moveToThread(&elsewhere);
        QObject child(&parent);
        break;
    }
    case Fault::TimerFromAnotherThread: {
        // The warning comes from that thread, as the engine's and the network's would.
        QTimer timer;
        std::thread([&timer] { timer.start(10); }).join();
        break;
    }
    case Fault::OrdinaryWarning:
        qWarning("an ordinary warning");
        break;
    }
}

// Runs in a child process only.
TEST(QtFaultWarningsChild, DISABLED_CommitsTheFault)
{
    ASSERT_TRUE(qEnvironmentVariableIsSet(faultVariable));
    commit(Fault(qEnvironmentVariableIntValue(faultVariable)));
}

struct FaultRow
{
    const char* name;
    Fault fault;
    bool failsTheTest;
    QByteArray output;  // what the run's output must show
};

ZNTEST_PRINT_ROW_AS_ITS_NAME(FaultRow)

using QtFaultWarningsTest = ::testing::TestWithParam<FaultRow>;

TEST_P(QtFaultWarningsTest, FailTheRunningTestOnAFaultOnly)
{
    const FaultRow& row = GetParam();
    QProcess child;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QString::fromLatin1(faultVariable), QString::number(int(row.fault)));
    child.setProcessEnvironment(environment);
    child.setProcessChannelMode(QProcess::MergedChannels);
    child.start(QCoreApplication::applicationFilePath(),
                {QStringLiteral("--gtest_also_run_disabled_tests"),
                 QStringLiteral("--gtest_filter=QtFaultWarningsChild.DISABLED_CommitsTheFault")});
    ASSERT_TRUE(child.waitForFinished(30000));
    const QByteArray output = child.readAll();

    EXPECT_EQ(child.exitStatus(), QProcess::NormalExit) << output.toStdString();
    EXPECT_EQ(child.exitCode() != 0, row.failsTheTest) << output.toStdString();
    EXPECT_TRUE(output.contains(row.output)) << output.toStdString();
}

const FaultRow faultRows[] = {
    {"no_warning", Fault::None, false, "[  PASSED  ] 1 test"},
    {"ordinary_warning", Fault::OrdinaryWarning, false, "an ordinary warning"},
    {"missing_signal", Fault::MissingSignal, true, "Qt reported a fault: QObject::connect"},
    {"child_in_another_thread", Fault::ChildInAnotherThread, true,
     "Qt reported a fault: QObject: Cannot create children"},
    {"timer_started_from_another_thread", Fault::TimerFromAnotherThread, true,
     "Qt reported a fault: QObject::startTimer: Timers cannot be started from another thread"},
};

INSTANTIATE_TEST_SUITE_P(Warnings, QtFaultWarningsTest, ::testing::ValuesIn(faultRows),
                         zntest::RowName());

} // namespace
