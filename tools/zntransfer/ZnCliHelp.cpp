/*
 * Builds the three blocks of text that zntransfer can show about itself. text() takes the option
 * list already formatted by its caller and appends fixed sections, placing the block from
 * localConversions() between them. That block and the plainer list from conversionPairs() are both
 * taken from ZnLocalConversions at the time of the call, so no format is written by hand in the
 * section on conversions. No state is kept between calls, and nothing is printed here: each method
 * returns its text.
 */
#include "ZnCliHelp.h"

#include "ZnLocalConversions.h"

#include <QStringList>

// The name in secretKeyVariable goes into both the examples and the environment section, so the
// two agree on which variable holds the key. The names, defaults and exit statuses in the literals
// are plain text that nothing here checks against the code that applies them; a change there has
// to be repeated here.
QString ZnCliHelp::text(const QString& optionsHelp, const QString& secretKeyVariable)
{
    // Each arg() belongs to the literal just before it, because a member call binds tighter than
    // +. A percent sign in optionsHelp or in the conversions is therefore never taken for a
    // placeholder; putting the whole sum in brackets before arg() would change that. The width -21
    // pads the name on the right to 21 columns: ZNTRANSFER_SECRET_KEY is exactly that long, so its
    // description starts in the same column as those below it. A longer name is not cut, it only
    // pushes its description to the right.
    return optionsHelp
           + QStringLiteral("\nExamples:\n"
                            "  zntransfer notes.md -o notes.html\n"
                            "  zntransfer a.txt b.txt -t pdf --output-dir results/\n"
                            "  zntransfer README -f md -o README.pdf\n"
                            "  cat notes.md | zntransfer - --from md --to html -o - > notes.html\n"
                            "  %1=... zntransfer --server https://convert.example.com --access-key AK report.docx -o report.pdf\n"
                            "  zntransfer --profile work report.docx -o report.pdf\n")
                 .arg(secretKeyVariable)
           + QStringLiteral("\nConversions of the local service (without --server):\n") + localConversions()
           + QStringLiteral("\nSettings:\n"
                            "  Every option with a value, and --force, --no-embed-images, --quiet and --json, may be\n"
                            "  set in the environment as ZNTRANSFER_<OPTION> (--output-dir: ZNTRANSFER_OUTPUT_DIR; a\n"
                            "  flag as true, false, 1 or 0; empty counts as unset) or in the config file as\n"
                            "  \"option = value\", in [default] or in a [NAME] section chosen by --profile NAME. The\n"
                            "  command line wins over the environment, which wins over the config file. The secret\n"
                            "  key is never one of them: secret-key-file names the file that holds it.\n")
           + QStringLiteral("\nEnvironment:\n"
                            "  %1  the secret key for --server (another variable: --secret-key-env)\n"
                            "  ZNTRANSFER_CONFIG      the config file, as --config\n"
                            "  ZNTRANSFER_PROFILE     the profile, as --profile\n"
                            "  ZNTRANSFER_CA_FILE     PEM file of CA certificates to trust besides the system's\n"
                            "  ZNTRANSFER_TIMEOUT_MS  how long a transfer may go without a byte moving (default 60000)\n"
                            "  ZNTRANSFER_RETRIES     how often a failed request that may be repeated is retried (default 3)\n"
                            "  ZNTRANSFER_CANCEL_BUDGET_MS  how long a cancel waits for the service (default 10000)\n"
                            "  ZNTRANSFER_MODULE      the module file to load (default: next to this program, ../lib)\n"
                            "  ZNTRANSFER_CONVD       the zn-convd to start without --server (default: next to this program)\n")
                 .arg(secretKeyVariable, -21)
           + QStringLiteral("\nExit status:\n"
                            "  0    every result written (or, for another storage type, kept by the service)\n"
                            "  1    another failure (a file operation, a protocol fault); the reason is printed\n"
                            "  2    the command line, a setting or the config file cannot be used; nothing was started\n"
                            "  3    the service could not be reached, or the connection to it broke\n"
                            "  4    the service refused the credentials (access key or secret key)\n"
                            "  5    the conversion failed: the service's job failed, or nothing converts this pair\n"
                            "  6    an output exists (give --force to replace it or --skip-existing to keep it)\n"
                            "  124  --timeout passed; the task was cancelled with the service\n"
                            "  129, 130, 143  SIGHUP, SIGINT, SIGTERM: the task was cancelled with the service\n"
                            "A batch whose documents failed in one way ends with that way's status; in several, 1.\n");
}

// The two spaces and the closing line break make the block fit under its heading in text(), and
// the next section supplies its own blank line. Without conversions the result is empty and the
// heading stands alone.
QString ZnCliHelp::localConversions()
{
    QString lines;
    for (const QString& line : ZnLocalConversions::describe())
        lines += QStringLiteral("  ") + line + QLatin1Char('\n');
    return lines;
}

// Unlike localConversions() this has no indent and no heading, so a script can split each line at
// the space: the pair ("md", "pdf") becomes "md pdf" and a line break.
QString ZnCliHelp::conversionPairs()
{
    QString lines;
    for (const QPair<QString, QString>& pair : ZnLocalConversions::pairs())
        lines += pair.first + QLatin1Char(' ') + pair.second + QLatin1Char('\n');
    return lines;
}
