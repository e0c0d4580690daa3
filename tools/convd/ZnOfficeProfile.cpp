#include "ZnOfficeProfile.h"

#include <QDir>
#include <QFile>

namespace {

struct Setting
{
    const char* path;
    const char* name;
    const char* value;
};

const Setting settings[] = {
    // Macros never run, whatever a document says of itself.
    {"/org.openoffice.Office.Common/Security/Scripting", "MacroSecurityLevel", "3"},
    {"/org.openoffice.Office.Common/Security/Scripting", "DisableMacrosExecution", "true"},
    // Linked images and other content from anywhere but trusted places are not fetched.
    {"/org.openoffice.Office.Common/Security/Scripting", "BlockUntrustedRefererLinks", "true"},
    // Links (sections, OLE objects, external data) are never updated on load: Writer's
    // 0 and Calc's 1 both mean never.
    {"/org.openoffice.Office.Writer/Content/Update", "Link", "0"},
    {"/org.openoffice.Office.Calc/Content/Update", "Link", "1"},
};

QByteArray registryText()
{
    QByteArray text = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                      "<oor:items xmlns:oor=\"http://openoffice.org/2001/registry\" "
                      "xmlns:xs=\"http://www.w3.org/2001/XMLSchema\" "
                      "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\">\n";
    for (const Setting& setting : settings) {
        text += QByteArray("<item oor:path=\"") + setting.path + "\"><prop oor:name=\"" + setting.name
                + "\" oor:op=\"fuse\"><value>" + setting.value + "</value></prop></item>\n";
    }
    return text + "</oor:items>\n";
}

} // namespace

bool ZnOfficeProfile::seed(const QString& directory)
{
    const QDir user(QDir(directory).filePath(QStringLiteral("user")));
    if (!user.mkpath(QStringLiteral(".")))
        return false;
    QFile registry(user.filePath(QStringLiteral("registrymodifications.xcu")));
    return registry.open(QIODevice::WriteOnly) && registry.write(registryText()) >= 0 && registry.flush();
}
