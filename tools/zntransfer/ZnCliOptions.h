#pragma once

#include <QString>
#include <QStringList>
#include <QUrl>

// What one zntransfer invocation asks for:
//   zntransfer [--server URL] [--to FMT] [--access-key K] [--secret-key-env VAR] INPUT OUTPUT
struct ZnCliOptions
{
    enum class Parse { Run, Help, Invalid };

    QUrl server;  // empty: the embedded service
    QString toFormat;
    QString accessKey;
    QString secretKeyVariable = QStringLiteral("ZNTRANSFER_SECRET_KEY");
    QString input;
    QString output;

    // Fills the options from the command line. message receives the help text or, when the
    // line cannot be used, the reason.
    Parse parse(const QStringList& arguments, QString* message);

private:
    QString check() const;
};
