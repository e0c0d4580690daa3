#pragma once

#include <QString>

// One option of zntransfer, a row of ZnCliOptionTable: how it is written, what --help says
// of it and where else it may be set. An option that may be set elsewhere is read from the
// command line first, then from ZNTRANSFER_<NAME> (upper case, '-' as '_'), then from the
// config file, then its default.
struct ZnCliOption
{
    enum Source : unsigned {
        CommandLineOnly = 0,
        Environment = 1,
        ConfigFile = 2,
        Anywhere = Environment | ConfigFile,
        Hidden = 4,  // refused with a reason, never shown
    };

    QString shortName;  // empty: none
    QString name;
    QString valueName;  // empty: a flag
    QString help;
    QString defaultValue;
    unsigned sources = Anywhere;
    // Options of one group name the same thing in different ways: the first place that sets
    // any of them sets the whole group, so an output directory on the command line is not
    // met by an output file from the config file.
    QString group;

    bool isFlag() const { return valueName.isEmpty(); }
    bool fromEnvironment() const { return sources & Environment; }
    bool fromConfigFile() const { return sources & ConfigFile; }
    bool isHidden() const { return sources & Hidden; }
    QString environmentVariable() const { return environmentVariableOf(name); }
    static QString environmentVariableOf(const QString& name);
};
