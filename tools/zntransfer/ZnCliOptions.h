#pragma once

#include <QJsonObject>
#include <QList>
#include <QPair>
#include <QString>
#include <QStringList>
#include <QUrl>

class QCommandLineParser;
class ZnOptionValues;

// What one zntransfer invocation asks for:
//   zntransfer [options] INPUT... --to FMT (-o OUTPUT | --output-dir DIR)
// Every member of the task a user would set has its option (ZnCliOptionTable), which the
// environment or the config file may set as well (ZnOptionValues); the secret key never
// comes from the command line, where other users of the machine can read it.
struct ZnCliOptions
{
    enum class Parse { Run, Help, Version, ListFormats, Invalid };

    static inline const QString standardStream = QStringLiteral("-");

    QStringList inputs;  // standardStream: standard input
    QString output;      // one result; standardStream: standard output
    QString outputDirectory;  // or: results named after their inputs, in this directory
    QString toFormat;
    QString fromFormat;  // of every input; empty: each file's suffix
    bool force = false;
    // A batch goes on past documents that cannot be converted; outputs that exist are left alone.
    bool keepGoing = false;
    bool skipExisting = false;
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
    QStringList warnings;  // settings that look mistyped, for the user to see before the run
    bool verbose = false;  // requests and job lines; over quiet, which silences the rest

    // Fills the options from the command line, the environment and the config file. message
    // receives the help text or, when they cannot be used, the reason. json and output are
    // set as far as they could be read, for the reason to be reported as asked.
    Parse parse(const QStringList& arguments, QString* message);

    // Results are downloaded only for this storage type; any other leaves them with the service.
    bool fetchesResults() const { return storageType == QLatin1String("ic"); }
    bool writesStandardOutput() const { return output == standardStream; }
    // The format an input is converted from: --from, else the suffix of its name.
    QString inputType(const QString& input) const;
    // The output path of each input, in order; empty when nothing is downloaded.
    QStringList outputs() const;

private:
    void scanForReporting(const QStringList& arguments);
    QString readValues(const QCommandLineParser& parser, const ZnOptionValues& values);
    QString readFormats(const ZnOptionValues& values);
    QString readTaskMembers(const ZnOptionValues& values);
    QString readServer(const ZnOptionValues& values);
    QString readCloud(const ZnOptionValues& values);
    QString readTimeout(const ZnOptionValues& values);
    QString readJobs(const ZnOptionValues& values);
    QString readPasswords(const QString& path);
    QString checkInputs() const;
    QString checkOutputs(const ZnOptionValues& values) const;
};
