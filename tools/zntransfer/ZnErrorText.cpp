#include "ZnErrorText.h"

#include <QJsonDocument>
#include <QJsonObject>

namespace {

// A message is the service's text; it must not reach the terminal with escape sequences or
// at any length.
constexpr int maxMessageLength = 500;

// QNetworkReply::NetworkError's numbers the texts tell apart.
constexpr int remoteHostClosed = 2;
constexpr int sslHandshakeFailed = 6;

// How the module words a TLS handshake answered by a plain-HTTP reply, or hung up on.
const QString noTlsPeer = QStringLiteral("the peer does not speak TLS (");
const QString hangingUpPeer = QStringLiteral("the peer hung up on the TLS handshake, as one that does not speak TLS does (");

// The prefix of the module's words for a peer that speaks no TLS; empty for any other failure.
QString plainHttpPeerPrefix(int networkError, const QString& message)
{
    if (networkError != sslHandshakeFailed || !message.endsWith(QLatin1Char(')')))
        return QString();
    for (const QString& prefix : {noTlsPeer, hangingUpPeer}) {
        if (message.startsWith(prefix))
            return prefix;
    }
    return QString();
}

QString seconds(int milliseconds)
{
    return milliseconds % 1000 == 0 ? QString::number(milliseconds / 1000)
                                    : QString::number(milliseconds / 1000.0, 'f', 1);
}

} // namespace

bool ZnErrorText::carriesHttpStatus(ZnTransferTaskError error)
{
    switch (error) {
    case StartUploadError:
    case UploadDataBlockError:
    case EndUploadError:
    case StartUploadCloudError:
    case CommitError:
    case QueryError:
    case DownloadError:
        return true;
    default:
        return false;
    }
}

QString ZnErrorText::describe(ZnTransferTaskError error, const QString& code, const QString& message,
                              int transferTimeoutMs)
{
    // The service control reports a document it could not copy for the upload this way.
    if (error == StartUploadError && code.isEmpty() && message.isEmpty())
        return QStringLiteral("could not copy the documents to the temporary directory for the upload");
    QString text = categoryPhrase(error, code);
    bool isNumber = false;
    const int number = code.toInt(&isNumber);
    const QString plainHttpPrefix =
        error == NetworkError && isNumber ? plainHttpPeerPrefix(number, message) : QString();
    const bool plainHttpPeer = !plainHttpPrefix.isEmpty();
    const QString meaning = !isNumber ? QString()
                            : plainHttpPeer
                                ? (plainHttpPrefix == noTlsPeer
                                       ? QStringLiteral("the server does not speak TLS (is it http://?)")
                                       : QStringLiteral("the server does not speak TLS, it seems: it hung up on the "
                                                        "handshake (is it http://?)"))
                            : error == NetworkError   ? networkMeaning(number, transferTimeoutMs)
                            : carriesHttpStatus(error) ? statusMeaning(number)
                                                      : QString();
    if (!meaning.isEmpty())
        text += QStringLiteral(": ") + meaning;
    if (!code.isEmpty())
        text += QStringLiteral(" [%1]").arg(readableMessage(code).left(40));
    // After the meaning, the transport's own words are the detail: what OpenSSL read.
    const QString readable = readableMessage(plainHttpPeer ? message.mid(plainHttpPrefix.size()).chopped(1) : message);
    if (!readable.isEmpty())
        text += QStringLiteral(": ") + readable;
    return text;
}

// A connection the service closed or reset had reached it: the run got that far, and the
// user should look at the service or the way to it, not at the address.
QString ZnErrorText::categoryPhrase(ZnTransferTaskError error, const QString& code)
{
    if (error == NetworkError && code == QString::number(remoteHostClosed))
        return QStringLiteral("the connection to the service broke");
    return categoryPhrase(error);
}

QString ZnErrorText::categoryPhrase(ZnTransferTaskError error)
{
    switch (error) {
    case StartUploadError:
        return QStringLiteral("upload start failed");
    case UploadDataBlockError:
        return QStringLiteral("upload of a block failed");
    case EndUploadError:
        return QStringLiteral("upload end failed");
    case StartUploadCloudError:
        return QStringLiteral("start from cloud storage failed");
    case CommitError:
        return QStringLiteral("conversion could not be started");
    case QueryError:
        return QStringLiteral("conversion state query failed");
    case DownloadError:
        return QStringLiteral("download failed");
    case OutputFileError:
        return QStringLiteral("the result file cannot be written");
    case NetworkError:
        return QStringLiteral("could not reach the service");
    case JobFailedError:
        return QStringLiteral("conversion failed");
    case PasswordCountError:
        return QStringLiteral("the passwords do not match the documents");
    }
    return QStringLiteral("transfer failed (category %1)").arg(static_cast<int>(error));
}

// The numbers are QNetworkReply::NetworkError's, whatever transport the module uses.
QString ZnErrorText::networkMeaning(int networkError, int transferTimeoutMs)
{
    switch (networkError) {
    case 1:
        return QStringLiteral("connection refused");
    case 2:
        return QStringLiteral("the service closed or reset it");
    case 3:
        return QStringLiteral("host not found");
    case 4:
        return QStringLiteral("no answer for %1 s").arg(seconds(transferTimeoutMs));
    case 5:
        return QStringLiteral("cancelled");
    // The transport's words that follow say why: a certificate, a host name, a peer that
    // does not speak TLS.
    case 6:
        return QStringLiteral("TLS handshake failed");
    case 7:
        return QStringLiteral("the network is down");
    case 99:
        return QStringLiteral("network failure");
    case 101:
        return QStringLiteral("the proxy refused the connection");
    case 102:
        return QStringLiteral("the proxy closed the connection");
    case 103:
        return QStringLiteral("proxy not found");
    case 104:
        return QStringLiteral("the proxy did not answer");
    case 105:
        return QStringLiteral("the proxy wants authentication");
    case 301:
        return QStringLiteral("the service's address is no http or https URL");
    case 302:
        return QStringLiteral("the request was refused before sending");
    case 399:
        return QStringLiteral("the service's reply was larger than expected");
    }
    return QString();
}

QString ZnErrorText::statusMeaning(int status)
{
    switch (status) {
    case 400:
        return QStringLiteral("the service found the request wrong");
    case 401:
    case 403:
        return QStringLiteral("the service refused the credentials");
    case 404:
        return QStringLiteral("the service does not know it");
    case 409:
        return QStringLiteral("the service saw a conflict");
    case 413:
        return QStringLiteral("the document is too large for the service");
    case 416:
        return QStringLiteral("the service had no such range of the result");
    case 429:
        return QStringLiteral("the service is busy");
    case 503:
        return QStringLiteral("the service is unavailable");
    }
    if (status >= 500 && status < 600)
        return QStringLiteral("the service failed");
    return status > 0 ? QStringLiteral("the service answered status %1").arg(status) : QString();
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
