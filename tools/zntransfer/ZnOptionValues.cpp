/*
 * Gathers option values from three sources into separate tables and merges them into m_settings,
 * each value with a note of where it came from. read() has to succeed before the other members
 * have anything to answer with; after that value() and flag() give the values, while fault() and
 * origin() word messages from the recorded source. Flags are kept as text and go through
 * readFlag() both when they are checked and when they are used.
 */
#include "ZnOptionValues.h"

#include "ZnCliOptionTable.h"

#include <QCommandLineParser>
#include <QFile>
#include <QUrl>

#include <algorithm>

namespace {

// A value as a message shows it: cut short, and without the password a URL may carry.
QString shown(const QString& value)
{
    constexpr int longest = 60;
    // The URL is parsed only to find a password. Text that is no valid URL, or has no password, is
    // shown as it was given.
    const QUrl url(value, QUrl::StrictMode);
    const QString text = url.isValid() && !url.password().isEmpty() ? url.toDisplayString(QUrl::RemovePassword) : value;
    return text.size() > longest ? text.left(longest) + QStringLiteral("...") : text;
}

// The command line first, then the environment: "--config FILE" and "--profile NAME" choose
// what is read of the config file.
QString chosen(const QCommandLineParser& parser, const QString& name)
{
    if (parser.isSet(name))
        return parser.value(name);
    return qEnvironmentVariable(qPrintable(ZnCliOption::environmentVariableOf(name)));
}

} // namespace

// Each source is read and checked in full before merging, so a bad flag in the environment or the
// config file fails the run even if the command line sets that option. m_settings is not touched
// on failure.
bool ZnOptionValues::read(const QCommandLineParser& parser, QString* error)
{
    const Settings commandLine = fromCommandLine(parser);
    Settings environment;
    Settings configFile;
    if (!fromEnvironment(&environment, error))
        return false;
    const QString configPath = chosen(parser, QStringLiteral("config"));
    const QString profile = chosen(parser, QStringLiteral("profile"));
    // The second argument tells whether the user named the file. A named file has to exist; the
    // default path skips that check.
    if (!readConfigFile(configPath.isEmpty() ? ZnConfigFile::defaultPath() : configPath, !configPath.isEmpty(),
                        profile, error)
        || !fromConfigFile(profile, &configFile, error))
        return false;
    // The order of this list is the order of precedence.
    merge({&commandLine, &environment, &configFile});
    return true;
}

QString ZnOptionValues::value(const QString& name) const
{
    // An entry counts even when its text is empty, so an option given as "" on the command line
    // does not fall back to its default. A name unknown to the table gives an empty string.
    const auto found = m_settings.constFind(name);
    if (found != m_settings.cend())
        return found->value;
    const ZnCliOption* option = ZnCliOptionTable::find(name);
    return option ? option->defaultValue : QString();
}

bool ZnOptionValues::flag(const QString& name) const
{
    // Text that readFlag() does not recognise, including the empty string, counts as false.
    bool set = false;
    return readFlag(value(name), &set) && set;
}

QString ZnOptionValues::fault(const QString& name, const QString& wanted, const QString& example) const
{
    // An option that no source set yields a default Setting, whose origin is CommandLine. A
    // missing value is therefore worded as "--name wants ...", which tells the user what to type.
    const Setting setting = m_settings.value(name);
    switch (setting.origin) {
    case Origin::CommandLine:
        return QStringLiteral("--%1 wants %2").arg(name, wanted)
               + (example.isEmpty() ? QString() : QStringLiteral(", for example --%1 %2").arg(name, example));
    case Origin::Environment:
        return QStringLiteral("%1=%2: not %3").arg(setting.where, shown(setting.value), wanted)
               + (example.isEmpty() ? QString() : QStringLiteral(" (for example %1=%2)").arg(setting.where, example));
    case Origin::ConfigFile:
        break;
    }
    return QStringLiteral("%1: %2 = %3: not %4").arg(setting.where, name, shown(setting.value), wanted)
           + (example.isEmpty() ? QString() : QStringLiteral(" (for example %1 = %2)").arg(name, example));
}

QString ZnOptionValues::origin(const QString& name) const
{
    // As in fault(), an option that was never set is named as if it came from the command line.
    const Setting setting = m_settings.value(name);
    switch (setting.origin) {
    case Origin::CommandLine:
        return QStringLiteral("--") + name;
    case Origin::Environment:
        return setting.where;
    case Origin::ConfigFile:
        break;
    }
    return QStringLiteral("%1: %2").arg(setting.where, name);
}

bool ZnOptionValues::readFlag(const QString& text, bool* value)
{
    // Case does not matter, so "TRUE" is accepted. The result says whether the text was understood
    // and value what it meant; for "yes" both are false.
    const QString word = text.toLower();
    *value = word == QLatin1String("true") || word == QLatin1String("1");
    return *value || word == QLatin1String("false") || word == QLatin1String("0");
}

ZnOptionValues::Settings ZnOptionValues::fromCommandLine(const QCommandLineParser& parser)
{
    Settings settings;
    for (const ZnCliOption& option : ZnCliOptionTable::all()) {
        // A flag has no text of its own on the command line, so its presence is stored as "true",
        // the form the other sources use. Hidden options are not recorded here.
        if (!option.isHidden() && parser.isSet(option.name))
            settings.insert(option.name, {option.isFlag() ? QStringLiteral("true") : parser.value(option.name),
                                        Origin::CommandLine, QString()});
    }
    return settings;
}

bool ZnOptionValues::fromEnvironment(Settings* settings, QString* error)
{
    for (const ZnCliOption& option : ZnCliOptionTable::all()) {
        if (!option.fromEnvironment())
            continue;
        const QString variable = option.environmentVariable();
        const QString value = qEnvironmentVariable(qPrintable(variable));
        if (value.isEmpty())
            continue;
        bool ignored = false;
        // Only the validity matters here: the original text is stored and flag() parses it again
        // later.
        if (option.isFlag() && !readFlag(value, &ignored)) {
            *error = QStringLiteral("%1=%2: not true, false, 1 or 0").arg(variable, shown(value));
            return false;
        }
        settings->insert(option.name, {value, Origin::Environment, variable});
    }
    return true;
}

bool ZnOptionValues::readConfigFile(const QString& path, bool named, const QString& profile, QString* error)
{
    if (named && !QFile::exists(path)) {
        *error = QStringLiteral("the config file %1 does not exist").arg(path);
        return false;
    }
    if (!m_config.read(path, error))
        return false;
    // Without a profile there is nothing to look up. The file has to be read before this, as the
    // profiles are known from it.
    if (profile.isEmpty() || m_config.hasProfile(profile))
        return true;
    const QStringList profiles = m_config.profiles();
    *error = QStringLiteral("no profile [%1] in the config file %2 (%3)")
                 .arg(profile, path,
                      profiles.isEmpty() ? QStringLiteral("it has none")
                                         : QStringLiteral("it has: ") + profiles.join(QLatin1String(", ")));
    return false;
}

bool ZnOptionValues::fromConfigFile(const QString& profile, Settings* settings, QString* error)
{
    // Entries are inserted in the order entriesFor() gives them, and a later one replaces an
    // earlier one with the same key.
    for (const ZnConfigFile::Entry& entry : m_config.entriesFor(profile)) {
        const QString where = m_config.where(entry);
        const ZnCliOption* option = ZnCliOptionTable::find(entry.key);
        // Tested ahead of the general checks so that this key gets its own explanation, whatever
        // the option table says of it.
        if (entry.key == QLatin1String("secret-key")) {
            *error = QStringLiteral("%1: a secret key is not kept in the config file, where anyone who can read it "
                                    "has it: name a file of its own with secret-key-file")
                         .arg(where);
            return false;
        }
        // This also deals with a null option, which the lines below dereference.
        if (!option || option->isHidden()) {
            *error = QStringLiteral("%1: unknown key \"%2\"").arg(where, shown(entry.key));
            return false;
        }
        if (!option->fromConfigFile()) {
            *error = QStringLiteral("%1: %2 is not set in the config file").arg(where, entry.key);
            return false;
        }
        bool ignored = false;
        if (option->isFlag() && !readFlag(entry.value, &ignored)) {
            *error = QStringLiteral("%1: %2 = %3: not true, false, 1 or 0").arg(where, entry.key, shown(entry.value));
            return false;
        }
        settings->insert(option->name, {entry.value, Origin::ConfigFile, where});
    }
    return true;
}

// The first level that sets any option of a group sets the whole group.
void ZnOptionValues::merge(const QList<const Settings*>& levels)
{
    // For an option without a group the search goes on until a level contains it. Suppose A and B
    // share a group, the command line sets A and the environment sets B: for B the search stops at
    // the command line, which has no B, so B stays unset and value() gives its default.
    for (const ZnCliOption& option : ZnCliOptionTable::all()) {
        for (const Settings* level : levels) {
            const bool setsGroup = !option.group.isEmpty()
                                   && std::any_of(ZnCliOptionTable::all().cbegin(), ZnCliOptionTable::all().cend(),
                                                  [&](const ZnCliOption& other) {
                                                      // An option matches its own group too, so setsGroup
                                                      // also holds when the level sets just this option.
                                                      return other.group == option.group && level->contains(other.name);
                                                  });
            if (level->contains(option.name))
                m_settings.insert(option.name, level->value(option.name));
            if (level->contains(option.name) || setsGroup)
                break;
        }
    }
}
