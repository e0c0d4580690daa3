#include "ZnServiceApplication.h"

QtMessageHandler ZnServiceApplication::s_previousHandler = nullptr;

ZnServiceApplication::ZnServiceApplication(int& argc, char** argv) : QGuiApplication(prepare(argc), argv)
{
    qInstallMessageHandler(s_previousHandler);
}

// Runs before QGuiApplication's constructor, which picks the platform.
int& ZnServiceApplication::prepare(int& argc)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "minimal:enable_fonts");
    s_previousHandler = qInstallMessageHandler(quietStartMessages);
    return argc;
}

// A service started without a desktop session has no XDG_RUNTIME_DIR, which the platform
// start-up looks for and complains about; the service needs none, so the complaint would
// only hide what the program itself says.
void ZnServiceApplication::quietStartMessages(QtMsgType type, const QMessageLogContext& context,
                                              const QString& message)
{
    if (type == QtWarningMsg && message.startsWith(QLatin1String("QStandardPaths: XDG_RUNTIME_DIR not set")))
        return;
    if (s_previousHandler)
        s_previousHandler(type, context, message);
    else
        qt_message_output(type, context, message);
}

