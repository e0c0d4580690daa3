#pragma once

#include <gtest/gtest.h>

#include <ostream>
#include <string>

// Tests written as tables: one row per case, each row a struct whose first member is its
// `name`.

namespace zntest {

// The fixture of a table: the fixture of the area, with a row as its parameter.
template <typename Fixture, typename Row>
class TableTest : public Fixture, public ::testing::WithParamInterface<Row>
{
};

// Names each case of a table after its row.
struct RowName
{
    template <typename Row>
    std::string operator()(const ::testing::TestParamInfo<Row>& info) const
    {
        return std::string(info.param.name);
    }
};

} // namespace zntest

// Failure messages and test lists show a row as its name rather than as its raw bytes.
// gtest looks for PrintTo beside the row's type, so this stands where the row is declared.
#define ZNTEST_PRINT_ROW_AS_ITS_NAME(Row)                                                        \
    void PrintTo(const Row& row, std::ostream* os)                                               \
    {                                                                                            \
        *os << row.name;                                                                         \
    }
