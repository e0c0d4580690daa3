/*
 * Splits the input at each separator into a task part and steps, then reads a step's text front to
 * back: first line, headers, body. Malformed input still gives a script, with missing words and
 * non-numbers read as 0.
 */
#include "ReplyScript.h"

namespace {
const QByteArray separator = QByteArrayLiteral("\n--\n");

// The text up to the first line end, and the rest after it.
QByteArray takeLine(QByteArray& text)
{
    const int end = text.indexOf('\n');
    const QByteArray line = end < 0 ? text : text.left(end);
    text = end < 0 ? QByteArray() : text.mid(end + 1);
    return line;
}
} // namespace

ReplyScript ReplyScript::parse(const QByteArray& input)
{
    ReplyScript script;
    int end = input.indexOf(separator);
    const QByteArray taskLine = end < 0 ? input : input.left(end);
    script.cloud = taskLine.contains("cloud");
    script.stored = taskLine.contains("stored");
    script.passwords = taskLine.contains("passwords");
    script.unwritableOutputs = taskLine.contains("unwritable");
    while (end >= 0) {
        const int start = end + separator.size();
        end = input.indexOf(separator, start);
        // A length of -1 takes everything to the end of the input, so the last step needs no
        // closing separator.
        script.steps.append(parseStep(input.mid(start, end < 0 ? -1 : end - start)));
    }
    return script;
}

ReplyScript::Step ReplyScript::parseStep(const QByteArray& text)
{
    Step step;
    QByteArray rest = text;
    const QList<QByteArray> words = takeLine(rest).simplified().split(' ');
    if (words.value(0) == "stop") {
        step.stop = true;
        return step;
    }
    step.status = words.value(0).toInt();
    step.error = words.value(1).toInt();
    step.wentOut = words.value(2) != "unsent";
    // takeLine also returns an empty line once the text is used up, so headers without an empty
    // line after them end the loop too and leave an empty body. Lines with no colon, or with
    // nothing before it, are skipped.
    for (QByteArray line = takeLine(rest); !line.isEmpty(); line = takeLine(rest)) {
        const int colon = line.indexOf(':');
        if (colon > 0)
            step.headers.append({line.left(colon), line.mid(colon + 1).trimmed()});
    }
    step.body = rest;
    return step;
}
