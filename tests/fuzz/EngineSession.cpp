/*
 * Plays one transfer task against a scripted series of replies and stops, and aborts the process
 * when the engine breaks a rule. play() starts the task, then alternates script steps with timer
 * turns. A step feeds a reply into a held channel or stops the task, and the engine's signals
 * update the counters that the expect methods compare. Byte counts and repeated ends are checked
 * inside the signals, sending and the final state between or after the steps.
 */
#include "EngineSession.h"

#include "HeldRequestChannel.h"

#include <QCoreApplication>
#include <QFileInfo>

#include <cstdio>
#include <cstdlib>

namespace {
constexpr int timerTurns = 8;

[[noreturn]] void breach(const QByteArray& what)
{
    std::fprintf(stderr, "engine breach: %s\n", what.constData());
    std::abort();
}
} // namespace

EngineSession::EngineSession(const ReplyScript& script,
                             const QList<QPair<QString, QString>>& files)
    : m_script(script),
      m_manager([this] {
          // The manager may call this while it is still being constructed, so m_channels has to
          // stay declared before m_manager.
          auto* channel = new HeldRequestChannel;
          m_channels.append(channel);
          return channel;
      }, nullptr)
{
    // Nothing goes to this address: it only enters the requests and their signatures.
    m_task.scheme = QStringLiteral("http");
    m_task.host = QStringLiteral("127.0.0.1");
    m_task.port = QStringLiteral("9");
    m_task.accessKey = QStringLiteral("AK");
    m_task.secretKey = QStringLiteral("SK");
    m_task.commitSuffix = QStringLiteral("convert");
    m_task.storageType = script.stored ? QStringLiteral("keep") : QStringLiteral("ic");
    m_task.cloudUpload = script.cloud;
    if (!script.cloud)
        m_task.files = files;
    if (script.passwords)
        m_task.passwords = {{QStringLiteral("open"), QStringLiteral("edit")}};
    if (script.unwritableOutputs) {
        // The output moves into a subdirectory that is not expected to exist: /tmp/a/x.pdf becomes
        // /tmp/a/missing/result.out. A cloud task has no files here, so nothing changes for it.
        for (auto& file : m_task.files)
            file.second = QFileInfo(file.second).absolutePath() + QStringLiteral("/missing/result.out");
    }
    m_manager.setQueryPollPause(0);

    // Direct connections: every report arrives inside the reply that caused it.
    QObject::connect(&m_manager, &ZnTransferRequestManager::signalError, [this] { noteEnd(); });
    QObject::connect(&m_manager, &ZnTransferRequestManager::signalTransferStep,
                     [this](ZnTransferStep step) {
                         if (step == TransferFinished)
                             noteEnd();
                     });
    QObject::connect(&m_manager, &ZnTransferRequestManager::signalTransferCancelFinished, [this] {
        if (++m_cancelEnds > m_stops)
            breach("a stop ended more often than the host stopped");
    });
    QObject::connect(&m_manager, &ZnTransferRequestManager::signalUploadByte,
                     [this](qlonglong bytes, qlonglong total) {
                         expectWithinTotal(bytes, total, m_uploaded, "uploaded bytes");
                     });
    QObject::connect(&m_manager, &ZnTransferRequestManager::signalDownloadByte,
                     [this](qlonglong bytes, qlonglong total) {
                         expectWithinTotal(bytes, total, m_downloaded, "downloaded bytes");
                     });
}

void EngineSession::play()
{
    m_manager.onStart(m_task);
    runTimers();
    for (const ReplyScript::Step& next : m_script.steps) {
        step(next);
        runTimers();
    }
    // If the last step was a stop, its aborted requests still owe their replies, and the final
    // checks need those delivered first.
    endAborted();
    expectNothingSentSinceTheEnd();
    expectAnEndOrARequestInFlight();
}

void EngineSession::step(const ReplyScript::Step& step)
{
    endAborted();
    if (!step.stop) {
        answerTheEarliest(step);
        return;
    }
    // This has to come before the reset, because -1 lifts the ban on sending and would hide a
    // request sent since the end.
    expectNothingSentSinceTheEnd();
    m_sentAtEnd = -1;
    // Counted before onStop(), so a cancel that finishes inside that call is already allowed for.
    ++m_stops;
    m_manager.onStop();
}

void EngineSession::answerTheEarliest(const ReplyScript::Step& step)
{
    // The lowest serial over all channels is the oldest request. With none in flight the step
    // passes without effect.
    HeldRequestChannel* earliest = nullptr;
    for (HeldRequestChannel* channel : qAsConst(m_channels)) {
        const ZnNetworkSerial serial = channel->earliest();
        if (serial.isValid() && (!earliest || serial.value() < earliest->earliest().value()))
            earliest = channel;
    }
    if (earliest)
        earliest->answer(step.error, step.status, step.body, step.headers, step.wentOut);
}

// The network client ends an aborted request later, never inside the abort.
void EngineSession::endAborted()
{
    for (HeldRequestChannel* channel : qAsConst(m_channels))
        channel->endAborted();
}

// The engine waits on timers between query passes and between slices of a digest; with
// the pause at 0 they are all due at once.
void EngineSession::runTimers()
{
    // A turn may start the timer that the next one runs, hence several turns. The limit keeps a
    // timer that rearms itself forever from hanging the run.
    for (int turn = 0; turn < timerTurns && !requestInFlight(); ++turn)
        QCoreApplication::processEvents();
}

bool EngineSession::requestInFlight() const
{
    for (const HeldRequestChannel* channel : m_channels) {
        if (channel->earliest().isValid())
            return true;
    }
    return false;
}

int EngineSession::sentCount() const
{
    int sent = 0;
    for (const HeldRequestChannel* channel : m_channels)
        sent += channel->sentCount();
    return sent;
}

void EngineSession::noteEnd()
{
    // A stop does not reset m_ends, so an error or a finish after a stop still counts towards the
    // same single end.
    if (++m_ends > 1)
        breach("the task ended twice");
    m_sentAtEnd = sentCount();
}

void EngineSession::expectNothingSentSinceTheEnd() const
{
    if (m_sentAtEnd >= 0 && sentCount() != m_sentAtEnd)
        breach("a request went out after the task had ended");
}

void EngineSession::expectAnEndOrARequestInFlight() const
{
    if (requestInFlight())
        return;
    // After stops only their own ends count: two stops with one cancel end are a breach, even if
    // m_ends is 1.
    if (m_stops > 0 ? m_cancelEnds < m_stops : m_ends == 0)
        breach("nothing is in flight and the task has not ended");
}

void EngineSession::expectWithinTotal(qint64 bytes, qint64 total, qint64& previous,
                                      const char* what)
{
    // Equal values pass. With 40 reported before and a total of 100, both 40 and 100 are fine,
    // while 39 and 101 are breaches. As previous starts at 0, a negative count fails too.
    if (bytes < previous || bytes > total) {
        breach(QByteArray(what) + ": " + QByteArray::number(bytes) + " after "
               + QByteArray::number(previous) + ", of " + QByteArray::number(total));
    }
    previous = bytes;
}
