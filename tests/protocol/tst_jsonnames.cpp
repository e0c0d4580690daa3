#include "protocol/ZnJsonNames.h"
#include "protocol/ZnReplyReader.h"
#include "support/TableRows.h"

#include <gtest/gtest.h>

// Replies that name a member twice are kept from the JSON parser, which would leak the
// arrays and objects of all but the last of them.

namespace {

struct NamesCase
{
    const char* name;
    QByteArray text;
    bool unique;
};

ZNTEST_PRINT_ROW_AS_ITS_NAME(NamesCase)

class JsonNames : public ::testing::TestWithParam<NamesCase>
{
};

TEST_P(JsonNames, RepeatedMemberNamesAreFoundInEveryObject)
{
    const NamesCase& row = GetParam();
    EXPECT_EQ(ZnJsonNames::areUnique(row.text), row.unique);
}

QByteArray nested(int depth)
{
    return QByteArray(depth, '[') + QByteArray(depth, ']');
}

const NamesCase namesCases[] = {
    {"Reply", R"({"uploadid":"U1","nextpart":1,"nextsize":8})", true},
    {"Empty", "", true},
    {"NotJson", "<html><body>Service busy</body></html>", true},
    {"RepeatedAtTheTop", R"({"uploadid":{"x":[0]},"uploadid":"U1"})", false},
    {"RepeatedInANestedObject", R"({"result":{"result_files":[{"size":1,"size":2}]}})", false},
    {"SameNameInSiblingObjects", R"([{"size":1},{"size":2}])", true},
    {"SameNameAtTwoLevels", R"({"result":{"result":0}})", true},
    {"SameNameAfterANestedObject", R"({"a":{"b":1},"b":2})", true},
    {"ValuesThatLookLikeNames", R"({"a":"a","b":["a","a"]})", true},
    {"BracesInsideStrings", R"({"a":"{\"a\":1}","b":"}","a2":0})", true},
    {"EscapedQuoteInAName", R"({"a\"":1,"a":2})", true},
    // The parser compares names as text, escapes resolved.
    {"RepeatedThroughAnEscape", R"({"a":[0],"\u0061":0})", false},
    {"RepeatedThroughAnEscapedSlash", R"({"a/b":[0],"a\/b":0})", false},
    // An object completed inside a text that breaks off is parsed, and leaks, all the same.
    {"RepeatedInATextThatBreaksOff", R"([{"a":[0],"a":0})", false},
    {"UnterminatedString", R"({"a":[0],"a)", true},
    {"NestedAsDeepAsTheParserTakes", nested(ZnJsonNames::MAX_DEPTH), true},
    {"NestedDeeperThanTheParserTakes", nested(ZnJsonNames::MAX_DEPTH + 1), false},
};

INSTANTIATE_TEST_SUITE_P(Engine, JsonNames, ::testing::ValuesIn(namesCases), zntest::RowName());

TEST(ReplyReader, ReplyNamingAMemberTwiceReadsAsNoJson)
{
    const ZnReplyReader repeated(R"({"uploadid":{"x":[0]},"uploadid":"U1","nextsize":8})");
    EXPECT_FALSE(repeated.has(QStringLiteral("uploadid")));
    EXPECT_EQ(repeated.integer(QStringLiteral("nextsize"), -1), -1);
    const ZnReplyReader once(R"({"uploadid":"U1","nextsize":8})");
    EXPECT_EQ(once.string(QStringLiteral("uploadid")), QStringLiteral("U1"));
    EXPECT_EQ(once.integer(QStringLiteral("nextsize"), -1), 8);
}

} // namespace
