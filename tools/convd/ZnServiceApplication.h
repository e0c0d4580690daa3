#pragma once

#include <QGuiApplication>

// The application object of a program that runs the conversion service, itself or embedded:
// the PDF converters lay text out with QtGui, which needs a QGuiApplication, and a service
// has no screen, so it runs on Qt's "minimal" platform with fontconfig's fonts unless
// QT_QPA_PLATFORM names another. ("offscreen" would do as well, but does not free its
// screen at exit, which fails every sanitized run.) Construct it in main() in place of a
// QCoreApplication.
class ZnServiceApplication : public QGuiApplication
{
    Q_OBJECT
public:
    ZnServiceApplication(int& argc, char** argv);

private:
    static int& prepare(int& argc);
    static void quietStartMessages(QtMsgType type, const QMessageLogContext& context, const QString& message);

    static QtMessageHandler s_previousHandler;
};
