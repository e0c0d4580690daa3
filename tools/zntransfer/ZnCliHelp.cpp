#include "ZnCliHelp.h"

#include "ZnConversionTable.h"

#include <QStringList>

QString ZnCliHelp::text(const QString& optionsHelp, const QString& secretKeyVariable)
{
    return optionsHelp
           + QStringLiteral("\nExamples:\n"
                            "  zntransfer notes.md -o notes.html\n"
                            "  zntransfer a.txt b.txt --to pdf --output-dir results/\n"
                            "  cat notes.md | zntransfer - --from md --to html -o - > notes.html\n"
                            "  %1=... zntransfer --server https://convert.example.com --access-key AK report.docx -o report.pdf\n")
                 .arg(secretKeyVariable)
           + QStringLiteral("\nConversions of the local service (without --server):\n") + localConversions()
           + QStringLiteral("\nEnvironment:\n"
                            "  %1  the secret key for --server (another variable: --secret-key-env)\n"
                            "  ZNTRANSFER_CA_FILE     PEM file of CA certificates to trust besides the system's\n"
                            "  ZNTRANSFER_TIMEOUT_MS  how long a transfer may go without a byte moving (default 60000)\n"
                            "  ZNTRANSFER_MODULE      the module file to load (default: next to this program, ../lib)\n"
                            "  ZNTRANSFER_CONVD       the zn-convd to start without --server (default: next to this program)\n")
                 .arg(secretKeyVariable, -21)
           + QStringLiteral("\nExit status:\n"
                            "  0    every result written (or, for another storage type, kept by the service)\n"
                            "  1    the conversion or a file operation failed; the reason is printed\n"
                            "  2    the command line cannot be used; nothing was started\n"
                            "  124  --timeout passed; the task was cancelled with the service\n"
                            "  129, 130, 143  SIGHUP, SIGINT, SIGTERM: the task was cancelled with the service\n");
}

QString ZnCliHelp::localConversions()
{
    QString lines;
    for (const QString& line : ZnConversionTable(!ZnConversionTable::findOfficeProgram().isEmpty()).describe())
        lines += QStringLiteral("  ") + line + QLatin1Char('\n');
    return lines;
}
