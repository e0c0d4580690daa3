#include "ZnErrorText.h"

#include <QJsonDocument>
#include <QJsonObject>

namespace {
// A message is the service's text; it must not reach the terminal with escape sequences or
// at any length.
constexpr int maxMessageLength = 500;
}

QString ZnErrorText::describe(ZnTransferTaskError error, const QString& code, const QString& message)
{
    QString text = QStringLiteral("%1 (%2)").arg(categoryName(error)).arg(static_cast<int>(error));
    if (!code.isEmpty())
        text += QStringLiteral(", code %1").arg(readableMessage(code));
    const QString readable = readableMessage(message);
    if (!readable.isEmpty())
        text += QStringLiteral(": ") + readable;
    return text;
}

QString ZnErrorText::categoryName(ZnTransferTaskError error)
{
    switch (error) {
    case StartUploadError:
        return QStringLiteral("upload start failed");
    case UploadDataBlockError:
        return QStringLiteral("upload of a block failed");
    case EndUploadError:
        return QStringLiteral("upload end failed");
    case StartUploadCloudError:
        return QStringLiteral("cloud upload start failed");
    case CommitError:
        return QStringLiteral("commit failed");
    case QueryError:
        return QStringLiteral("job query failed");
    case DownloadError:
        return QStringLiteral("download failed");
    case OutputFileError:
        return QStringLiteral("output file cannot be written");
    case NetworkError:
        return QStringLiteral("network error");
    case JobFailedError:
        return QStringLiteral("conversion failed");
    case PasswordCountError:
        return QStringLiteral("password list does not match the documents");
    }
    return QStringLiteral("transfer failed");
}

// Services answer errors with {"msg": "..."}; the text inside is what a person wants to read.
QString ZnErrorText::readableMessage(const QString& message)
{
    const QJsonObject object = QJsonDocument::fromJson(message.toUtf8()).object();
    QString text = object.value(QStringLiteral("msg")).isString() ? object.value(QStringLiteral("msg")).toString()
                                                                  : message.trimmed();
    for (QChar& c : text) {
        if (c.category() == QChar::Other_Control || c.category() == QChar::Other_Format)
            c = QLatin1Char(' ');
    }
    if (text.size() > maxMessageLength)
        text = text.left(maxMessageLength) + QStringLiteral("...");
    return text;
}
