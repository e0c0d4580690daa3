#pragma once

#include <QDeadlineTimer>
#include <QProcess>

#include <functional>

// The child process of one conversion. It leads a process group of its own (a new
// session), so that it and every process it starts can be ended together, and it starts
// with bounds on its address space and processor time that it cannot lift.
class ZnConversionProcess : public QProcess
{
public:
    struct Limits
    {
        qint64 memoryBytes = 0;  // RLIMIT_AS; 0: none
        // RLIMIT_CPU; 0: none. With a margin over the job's time limit, so that the clock
        // ends a job first and its message says so.
        int processorSeconds = 0;
    };
    enum class End { Finished, NotStarted, Cancelled, TimedOut };

    // Processor time allowed beyond a job's time limit.
    static constexpr int processorMarginSeconds = 10;

    explicit ZnConversionProcess(const Limits& limits);
    ~ZnConversionProcess() override;

    // Where the program works, and its HOME and TMPDIR: nothing it writes lands elsewhere.
    void setJobDirectory(const QString& directory);

    // Starts the program and waits until it ends, the job is cancelled or the deadline
    // passes; in the last two cases the whole group is killed. readOutput runs whenever the
    // program has written something to its standard output.
    End run(const QDeadlineTimer& deadline, const std::function<bool()>& isCancelled,
            const std::function<void()>& readOutput = [] {});

    // Kills whatever is left of the group and waits for the program itself to end.
    void killGroup();

protected:
    void setupChildProcess() override;

private:
    const Limits m_limits;
    qint64 m_group = 0;  // the leader's id, which the group keeps after the leader has ended
};
