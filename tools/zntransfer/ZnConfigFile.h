#pragma once

#include <QHash>
#include <QList>
#include <QString>
#include <QStringList>

// zntransfer's config file, INI as people write it by hand:
//   # a comment (';' too)
//   server = https://convert.example.com     <- before any section: for every profile
//   [default]                                <- for every profile as well
//   access-key = AK
//   [work]                                   <- chosen with --profile work
//   secret-key-file = ~/.zn-work-secret
// Keys are option names without their dashes; values run to the end of the line, quotes
// around them are taken off and a leading "~/" is the home directory. It is read by hand
// rather than through QSettings, which would lose the line a fault is on and reads some
// values as lists or escapes.
class ZnConfigFile
{
public:
    struct Entry
    {
        QString key;
        QString value;
        int line = 0;
    };

    static QString defaultPath();

    // A missing file reads as an empty one. False when the file cannot be read or a line is
    // no section, no key = value or a key given twice in a section; error says where.
    bool read(const QString& path, QString* error);

    QString path() const { return m_path; }
    QStringList profiles() const;
    bool hasProfile(const QString& name) const { return m_sections.contains(name); }
    // The entries for everyone, then those of the profile, which take their place.
    QList<Entry> entriesFor(const QString& profile) const;
    // "FILE:LINE", for messages.
    QString where(const Entry& entry) const;

private:
    bool readLine(QString line, int number, QString* section, QString* error);

    static inline const QString common = QStringLiteral("default");

    QString m_path;
    QHash<QString, QList<Entry>> m_sections;
};
