#pragma once

#include <QProcess>

// The office program as a child process that leads a process group of its own (a new
// session), so that it and every process it starts can be ended together: an office suite
// starts helpers that would otherwise outlive it.
class ZnOfficeProcess : public QProcess
{
public:
    ZnOfficeProcess();
    ~ZnOfficeProcess() override;

    // Kills whatever is left of the group and waits for the program itself to end.
    void killGroup();

protected:
    void setupChildProcess() override;

private:
    qint64 m_group = 0;  // the leader's id, which the group keeps after the leader has ended
};
