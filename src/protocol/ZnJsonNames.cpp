/*
 * Scans JSON text byte by byte, without building a document, for an object that repeats a member
 * name. The scan keeps one Level per open bracket, jumps over whole strings, and compares names in
 * decoded form. It does not validate the text: malformed input is left to the parser.
 */
#include "protocol/ZnJsonNames.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QSet>

#include <vector>

namespace {
struct Level
{
    bool isObject = false;
    // True from an object's opening brace or a comma in it until the next string, which is then
    // taken as a name. A string after the colon finds it false and is skipped as a value.
    bool expectsName = false;
    QSet<QByteArray> names;
};
} // namespace

bool ZnJsonNames::areUnique(const QByteArray& text)
{
    std::vector<Level> levels;
    for (int i = 0; i < text.size(); ++i) {
        switch (text.at(i)) {
        case '{':
        case '[':
            if (levels.size() == MAX_DEPTH)
                return false;
            levels.push_back({text.at(i) == '{', text.at(i) == '{', {}});
            break;
        case '}':
        case ']':
            // Malformed text may close more than it opened, and popping an empty vector is
            // undefined.
            if (!levels.empty())
                levels.pop_back();
            break;
        case ',':
            if (!levels.empty() && levels.back().isObject)
                levels.back().expectsName = true;
            break;
        case '"': {
            const int end = endOfString(text, i);
            // An unterminated string ends the parse before any object it is in completes.
            if (end < 0)
                return true;
            if (!levels.empty() && levels.back().expectsName) {
                levels.back().expectsName = false;
                const QByteArray name = nameOf(text.mid(i, end - i + 1));
                if (levels.back().names.contains(name))
                    return false;
                levels.back().names.insert(name);
            }
            // Resumes after the closing quote, so brackets and commas inside a string are not
            // taken for structure.
            i = end;
            break;
        }
        default:
            break;
        }
    }
    return true;
}

int ZnJsonNames::endOfString(const QByteArray& text, int start)
{
    for (int i = start + 1; i < text.size(); ++i) {
        if (text.at(i) == '\\')
            ++i;
        else if (text.at(i) == '"')
            return i;
    }
    return -1;
}

QByteArray ZnJsonNames::nameOf(const QByteArray& quoted)
{
    if (!quoted.contains('\\'))
        return quoted.mid(1, quoted.size() - 2);
    // A lone string in an array holds no object, so this parse leaks nothing.
    const QJsonArray wrapped = QJsonDocument::fromJson('[' + quoted + ']').array();
    return wrapped.at(0).toString().toUtf8();
}
