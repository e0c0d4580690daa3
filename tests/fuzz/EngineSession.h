#pragma once

#include "ReplyScript.h"

#include "engine/ZnTransferRequestManager.h"

#include <zntransfer/ZnTransferTask.h>

#include <QList>

class HeldRequestChannel;

// One task of the engine played against a script of replies and stops, in this thread,
// through channels that retry what the network client would.
// Whatever the replies say, what the host relies on must hold; a breach aborts the
// process with a message, so the fuzzer keeps the input:
//  - the task ends at most once, by an error or as finished, and a stop ends at most once;
//  - after such an end nothing more is sent, not even a repeat, until the host stops the task;
//  - byte counts never go back and never pass their totals;
//  - once the replies run out, a request is in flight or the task has ended (each stop
//    by an end of its own): the host never waits for nothing.
class EngineSession
{
public:
    // The task's documents and outputs are the given paths.
    EngineSession(const ReplyScript& script, const QList<QPair<QString, QString>>& files);

    void play();

private:
    void step(const ReplyScript::Step& step);
    void answerTheEarliest(const ReplyScript::Step& step);
    void endAborted();
    void runTimers();
    bool requestInFlight() const;
    int sentCount() const;
    void noteEnd();
    void expectNothingSentSinceTheEnd() const;
    void expectAnEndOrARequestInFlight() const;
    static void expectWithinTotal(qint64 bytes, qint64 total, qint64& previous, const char* what);

    const ReplyScript& m_script;
    ZnTransferTask m_task;
    QList<HeldRequestChannel*> m_channels;  // owned by the manager
    ZnTransferRequestManager m_manager;
    int m_ends = 0;
    int m_stops = 0;
    int m_cancelEnds = 0;
    int m_sentAtEnd = -1;  // while the task has ended and no stop came since
    qint64 m_uploaded = 0;
    qint64 m_downloaded = 0;
};
