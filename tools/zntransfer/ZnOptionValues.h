#pragma once

#include "ZnConfigFile.h"

#include <QHash>
#include <QString>

class QCommandLineParser;

// The value of every option from the places it may be set, the first that sets it winning:
// the command line, the environment (ZNTRANSFER_<NAME>), the config file (its [default]
// entries and those of the chosen profile), then the option's default. An empty variable
// counts as unset; a flag is set elsewhere as true, false, 1 or 0.
class ZnOptionValues
{
public:
    // False when the environment or the config file cannot be used; error says where.
    bool read(const QCommandLineParser& parser, QString* error);

    bool isSet(const QString& name) const { return m_settings.contains(name); }
    QString value(const QString& name) const;
    bool flag(const QString& name) const;
    // Why the value of an option cannot be used, said of the place it came from:
    //   --timeout wants a number of seconds above 0, for example --timeout 300
    //   ZNTRANSFER_TIMEOUT=abc: not a number of seconds above 0 (for example ZNTRANSFER_TIMEOUT=300)
    //   /home/u/.config/zntransfer/config:4: timeout = abc: not a number of seconds above 0 (...)
    QString fault(const QString& name, const QString& wanted, const QString& example = QString()) const;

    // Where the value of an option came from, for messages: "--output-dir",
    // "ZNTRANSFER_OUTPUT_DIR" or "FILE:LINE: output-dir".
    QString origin(const QString& name) const;

    // Reads "true", "false", "1" or "0".
    static bool readFlag(const QString& text, bool* value);

private:
    enum class Origin { CommandLine, Environment, ConfigFile };
    struct Setting
    {
        QString value;
        Origin origin = Origin::CommandLine;
        QString where;  // the variable's name, or "FILE:LINE"
    };
    using Settings = QHash<QString, Setting>;

    static Settings fromCommandLine(const QCommandLineParser& parser);
    static bool fromEnvironment(Settings* settings, QString* error);
    bool fromConfigFile(const QString& profile, Settings* settings, QString* error);
    bool readConfigFile(const QString& path, bool named, const QString& profile, QString* error);
    void merge(const QList<const Settings*>& levels);

    ZnConfigFile m_config;
    Settings m_settings;
};
