#pragma once

#include <QJsonObject>
#include <QList>
#include <QPair>
#include <QString>
#include <QStringList>
#include <QUrl>

class QCommandLineParser;

// What one zntransfer invocation asks for:
//   zntransfer [options] INPUT... --to FMT (-o OUTPUT | --output-dir DIR)
// Every member of the task a user would set has its option; the secret key never comes from
// the command line, where other users of the machine can read it.
struct ZnCliOptions
{
    enum class Parse { Run, Help, Version, Invalid };

    static inline const QString standardStream = QStringLiteral("-");

    QStringList inputs;  // standardStream: standard input, typed by fromFormat
    QString output;      // one result; standardStream: standard output
    QString outputDirectory;  // or: results named after their inputs, in this directory
    QString toFormat;
    QString fromFormat;
    bool force = false;
    bool embedImages = true;  // Markdown and HTML carry the images of their folder (ZnImageEmbedding)

    QUrl server;  // empty: a local zn-convd started for the run (ZnLocalService)
    QString accessKey;
    QString secretKeyVariable = QStringLiteral("ZNTRANSFER_SECRET_KEY");
    QString secretKeyFile;

    QString storageType = QStringLiteral("ic");
    QString commitSuffix = QStringLiteral("zntransfer");
    qint32 dcMode = 1;
    QJsonObject dcParams;
    QString previewFormat;
    QList<QPair<QString, QString>> passwords;  // (open, edit) per input, or empty

    bool cloud = false;
    QString cloudMd5;
    qint32 cloudSize = 0;
    QString cloudType;

    int timeoutMs = 0;  // 0: no deadline
    // Tasks side by side, each on a service object of its own and each of one document; 1 runs
    // every document in one task. Default: one per document, up to defaultJobs.
    int jobs = 1;
    static constexpr int defaultJobs = 4;
    static constexpr int maxJobs = 64;
    bool quiet = false;
    bool json = false;
    bool verbose = false;  // requests and job lines; over quiet, which silences the rest

    // Fills the options from the command line. message receives the help text or, when the
    // line cannot be used, the reason.
    Parse parse(const QStringList& arguments, QString* message);

    // Results are downloaded only for this storage type; any other leaves them with the service.
    bool fetchesResults() const { return storageType == QLatin1String("ic"); }
    bool writesStandardOutput() const { return output == standardStream; }
    // The output path of each input, in order; empty when nothing is downloaded.
    QStringList outputs() const;

private:
    QString readValues(const QCommandLineParser& parser);
    QString readFormats(const QCommandLineParser& parser);
    QString readTaskMembers(const QCommandLineParser& parser);
    QString readServer(const QCommandLineParser& parser);
    QString readCloud(const QString& value);
    QString readTimeout(const QString& value);
    QString readJobs(const QCommandLineParser& parser);
    QString readPasswords(const QString& path);
    QString checkInputs() const;
    QString checkOutputs() const;
};
