/*
 * Warns about environment variables that look like slips of a setting's name. warnings() takes
 * each variable with the shared prefix that knownVariables() does not list and measures its
 * distance() to the known names, with a limit set by the length of the known name. Nothing is kept
 * between calls.
 */
#include "ZnMisspeltVariables.h"

#include "ZnCliOptionTable.h"

#include <QProcessEnvironment>

#include <algorithm>
#include <numeric>
#include <vector>

namespace {

const QString prefix = QStringLiteral("ZNTRANSFER_");

// Two letters off a long name is a slip; two off a short one ("TO") is another word.
int editsAllowed(const QString& name)
{
    constexpr int shortName = 4;
    return name.size() <= shortName ? 1 : 2;
}

} // namespace

QStringList ZnMisspeltVariables::warnings(const QString& secretVariable)
{
    const QStringList known = knownVariables(secretVariable);
    QStringList found;
    for (const QString& variable : QProcessEnvironment::systemEnvironment().keys()) {
        if (!variable.startsWith(prefix) || known.contains(variable))
            continue;
        for (const QString& setting : known) {
            // Both names are compared without the prefix, so it does not count towards the length
            // that editsAllowed() judges. RETRYS is 2 edits from RETRIES (replace Y, insert E),
            // and 7 letters allow 2, so it is reported.
            const QString name = setting.mid(prefix.size());
            if (distance(variable.mid(prefix.size()), name) <= editsAllowed(name)) {
                found.append(QStringLiteral("%1 is not read (did you mean %2?)").arg(variable, setting));
                // One warning per variable: the first near setting in list order is named, even if
                // a later one is nearer.
                break;
            }
        }
    }
    found.sort();
    return found;
}

QStringList ZnMisspeltVariables::knownVariables(const QString& secretVariable)
{
    QStringList known{
        secretVariable,
        QStringLiteral("ZNTRANSFER_SECRET_KEY"),
        QStringLiteral("ZNTRANSFER_CA_FILE"),
        QStringLiteral("ZNTRANSFER_TIMEOUT_MS"),
        QStringLiteral("ZNTRANSFER_RETRIES"),
        QStringLiteral("ZNTRANSFER_CANCEL_BUDGET_MS"),
        QStringLiteral("ZNTRANSFER_MODULE"),
        QStringLiteral("ZNTRANSFER_STAGING_COPY"),
    };
    for (const ZnCliOption& option : ZnCliOptionTable::all()) {
        if (option.fromEnvironment())
            known.append(option.environmentVariable());
    }
    return known;
}

// Edits (insert, delete, replace a letter) that turn one name into the other.
int ZnMisspeltVariables::distance(const QString& a, const QString& b)
{
    // Row for an empty start of a: reaching the first j letters of b takes j inserts.
    std::vector<int> previous(static_cast<size_t>(b.size()) + 1);
    std::iota(previous.begin(), previous.end(), 0);
    for (int i = 1; i <= a.size(); ++i) {
        std::vector<int> current(previous.size());
        current[0] = i;
        for (int j = 1; j <= b.size(); ++j) {
            const int replace = previous[j - 1] + (a.at(i - 1) == b.at(j - 1) ? 0 : 1);
            current[j] = std::min({previous[j] + 1, current[j - 1] + 1, replace});
        }
        previous = std::move(current);
    }
    // The last row has been moved into previous. With an empty a the loop never runs and this is
    // b.size().
    return previous.back();
}
