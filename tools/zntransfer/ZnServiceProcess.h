#pragma once

#include <QProcess>

// The process of a service that lives only as long as the program that started it: on Linux
// the kernel sends it SIGTERM when its parent dies, even of SIGKILL, so that no service is
// left behind serving nobody. Elsewhere it ends when its parent stops it.
class ZnServiceProcess : public QProcess
{
    Q_OBJECT
public:
    explicit ZnServiceProcess(QObject* parent = nullptr);

protected:
#if defined(Q_OS_UNIX)
    void setupChildProcess() override;
#endif

private:
    const qint64 m_parentId;
};
