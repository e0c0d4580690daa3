/*
 * Holds every option as one row of a constant table, which is built on first use and then shared.
 * The parser setup in ZnCliOptions registers the rows one by one, so a row added here is accepted
 * on the command line and appears in --help at its place in the list. Accepting an option is not
 * yet acting on it: its value must also be read by name, and a misspelt name there is not caught
 * by the compiler. find() gives access to a single row of the same table.
 */
#include "ZnCliOptionTable.h"

namespace {

// The literals must stay within Latin-1: the bytes of a UTF-8 character would each become a
// character of their own.
QString text(const char* latin1)
{
    return QString::fromLatin1(latin1);
}

using Option = ZnCliOption;

// The fields are filled by position: short name, name, value name, help, default, sources, group.
// An empty third field makes the row a flag, so a value option must name its value. The rows
// output and output-dir share the group "output", and the two that locate the secret key share
// "secret"; a row with an empty group stands alone. Defaults are text as a user would type them,
// so "1" for dc-mode goes through the same number check as a typed value. The default of jobs
// depends on the number of inputs and is computed in ZnCliOptions::readJobs, so the row only
// describes it.
QList<Option> makeTable()
{
    const unsigned anywhere = Option::Anywhere;
    // For config and profile, which choose the config file and its section and so have to be known
    // before that file is read.
    const unsigned environmentOnly = Option::Environment;
    // Sets no source bit, so fromEnvironment() and fromConfigFile() are both false. The Hidden row
    // for secret-key has neither bit either; it is in the table so that the parser recognises the
    // option and readValues can refuse it with a reason, instead of it being reported as unknown.
    const unsigned commandLineOnly = Option::CommandLineOnly;
    return {
        {text("o"), text("output"), text("OUTPUT"),
         text("File that receives the result; '-' writes it to standard output."), {}, anywhere, text("output")},
        {{}, text("output-dir"), text("DIR"), text("Directory that receives the results, named after their inputs."),
         {}, anywhere, text("output")},
        {text("t"), text("to"), text("FMT"), text("Format of the results (default: OUTPUT's suffix)."), {}, anywhere, {}},
        {text("f"), text("from"), text("FMT"),
         text("Format of the inputs, whatever their names say (needed for standard input, '-')."), {}, anywhere, {}},
        {{}, text("force"), {},
         text("Replace an existing OUTPUT (a symbolic link is written through to its target); write a binary "
              "result to a terminal."),
         {}, anywhere, {}},
        {{}, text("keep-going"), {},
         text("Convert every document that can be: each one that cannot is reported and left out, each result "
              "is written as it succeeds."),
         {}, anywhere, {}},
        {{}, text("skip-existing"), {}, text("Leave an output that exists alone and do not send its document."), {},
         anywhere, {}},
        {{}, text("no-embed-images"), {},
         text("Send Markdown and HTML as they are, without the images they show from their own folder."), {}, anywhere,
         {}},
        {{}, text("server"), text("URL"),
         text("Conversion service, e.g. https://convert.example.com:443 (default: a local zn-convd)."), {}, anywhere,
         {}},
        {{}, text("access-key"), text("KEY"), text("Access key for --server."), {}, anywhere, {}},
        {{}, text("secret-key-env"), text("VAR"), text("Environment variable holding the secret key for --server."),
         text("ZNTRANSFER_SECRET_KEY"), anywhere, text("secret")},
        {{}, text("secret-key-file"), text("FILE"), text("File whose first line is the secret key for --server."), {},
         anywhere, text("secret")},
        {{}, text("storage-type"), text("TYPE"), text("Where the service puts results; only \"ic\" downloads them."),
         text("ic"), anywhere, {}},
        {{}, text("commit-suffix"), text("TEXT"), text("Suffix the service gives the conversion job."),
         text("zntransfer"), anywhere, {}},
        {{}, text("dc-mode"), text("N"), text("Job type: non-zero converts (\"dc\"), 0 makes a preview."), text("1"),
         anywhere, {}},
        {{}, text("dc-params"), text("JSON"), text("Conversion parameters as a JSON object."), {}, anywhere, {}},
        {{}, text("preview-format"), text("FMT"), text("Format of a preview job."), {}, anywhere, {}},
        {{}, text("passwords-file"), text("FILE"),
         text("Document passwords, a line per INPUT: OPEN or OPEN<tab>EDIT."), {}, anywhere, {}},
        {{}, text("cloud"), text("MD5:SIZE:TYPE"),
         text("Convert a document the service holds in cloud storage instead of INPUT."), {}, anywhere, {}},
        {{}, text("timeout"), text("SECONDS"), text("Cancel the task when it has not ended after this long."), {},
         anywhere, {}},
        {{}, text("jobs"), text("N"),
         text("Convert this many documents side by side, each in a task of its own (default: one per document, "
              "up to 4); 1 converts them all in one task, or with --keep-going one after another."),
         {}, anywhere, {}},
        {text("q"), text("quiet"), {}, text("Print nothing but errors; with --json, no progress events either."), {},
         anywhere, {}},
        {{}, text("json"), {}, text("Print one JSON object per line for every event, for scripts."), {}, anywhere, {}},
        {text("v"), text("verbose"), {},
         text("Print each request to the service (method, path, status, time) and the local service's line for "
              "each job; shown with --quiet too."),
         {}, anywhere, {}},
        {{}, text("config"), text("FILE"),
         text("Config file to read (default: $XDG_CONFIG_HOME/zntransfer/config, else ~/.config/zntransfer/config)."),
         {}, environmentOnly, {}},
        {{}, text("profile"), text("NAME"), text("Section of the config file to use besides [default]."), {},
         environmentOnly, {}},
        {{}, text("list-formats"), {},
         text("Print the conversions of the local service, one \"FROM TO\" pair a line (a format into "
              "itself, which every one has, is left out), and exit."),
         {},
         commandLineOnly, {}},
        {text("h"), text("help"), {}, text("Show this help."), {}, commandLineOnly, {}},
        {{}, text("version"), {}, text("Show the version."), {}, commandLineOnly, {}},
        {{}, text("secret-key"), text("key"), text("Refused: the command line is visible to others."), {},
         Option::Hidden, {}},
    };
}

} // namespace

const QList<ZnCliOption>& ZnCliOptionTable::all()
{
    // A local static is initialised once, even when threads race for the first call. Since the
    // list is constant and never rebuilt, references and the pointers from find() stay good while
    // the program runs.
    static const QList<ZnCliOption> table = makeTable();
    return table;
}

// Matches the long name exactly, case included: "output" is found, "o" and "--output" are not.
// Hidden rows are found too, so a caller that shows options has to ask isHidden().
const ZnCliOption* ZnCliOptionTable::find(const QString& name)
{
    // The loop variable has to be a reference: its address is returned, and that of a copy would
    // dangle.
    for (const ZnCliOption& option : all()) {
        if (option.name == name)
            return &option;
    }
    return nullptr;
}
