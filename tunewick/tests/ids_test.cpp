// Ids: new ones and the form every id must have.
#include "tunewick/daemon/ids.hpp"

#include <set>
#include <string>

#include <gtest/gtest.h>

namespace tunewick::daemon {
namespace {

// Holds the id generator and the id validator to one form: 2000 results of new_id() must have the
// expected shape and pass valid_id(), and a table then feeds valid_id() fixed texts, one good and
// the rest wrong in length or in a character.
TEST(NewId, IsAVersion4UuidInLowercaseHex) {
  std::set<std::string> seen;
  for (int i = 0; i < 2000; ++i) {
    std::string id = new_id();
    ASSERT_EQ(id.size(), 32u) << id;
    ASSERT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
    // In a UUID without hyphens the version digit sits at index 12. Index 16 opens the fourth
    // group, whose two top bits are fixed to 10, so that digit can only be 8, 9, a or b.
    ASSERT_EQ(id[12], '4') << id;
    ASSERT_NE(std::string("89ab").find(id[16]), std::string::npos) << id;
    ASSERT_TRUE(valid_id(id));
    seen.insert(id);
  }
  // A set drops duplicates, so a single repeated id would leave 1999 here.
  EXPECT_EQ(seen.size(), 2000u);
}

struct IdCase {
  const char* name;
  std::string text;
  bool valid;
};
void PrintTo(const IdCase& c, std::ostream* os) { *os << c.name; }
class ValidId : public ::testing::TestWithParam<IdCase> {};

TEST_P(ValidId, AcceptsOnlyThirtyTwoLowercaseHexDigits) { EXPECT_EQ(valid_id(GetParam().text), GetParam().valid); }

// Several rows are exactly 32 characters long, so a length check alone would let them through. In
// nul_inside the count 32 keeps the bytes after the zero, and the literal is split there because
// \0 followed by 12 would read as one octal escape.
INSTANTIATE_TEST_SUITE_P(
    Table, ValidId,
    ::testing::Values(IdCase{"lowercase", "0123456789abcdef0123456789abcdef", true},
                      IdCase{"uppercase", "0123456789ABCDEF0123456789ABCDEF", false},
                      IdCase{"one_upper", "0123456789abcdef0123456789abcdeF", false},
                      IdCase{"31", "0123456789abcdef0123456789abcde", false},
                      IdCase{"33", "0123456789abcdef0123456789abcdef0", false},
                      IdCase{"trailing_newline", "0123456789abcdef0123456789abcde\n", false},
                      IdCase{"hyphenated_uuid", "01234567-89ab-4def-8123-456789abcdef", false},
                      IdCase{"dots_and_slashes", "../../../../../../../../../../etc", false},
                      IdCase{"nul_inside", std::string("0123456789abcdef\0" "123456789abcdef", 32), false},
                      IdCase{"letters_past_f", "0123456789abcdeg0123456789abcdef", false},
                      // the characters just outside each accepted range, inside a valid id
                      IdCase{"slash_before_0", "0123456789abcdef/123456789abcdef", false},
                      IdCase{"colon_after_9", "0123456789abcdef:123456789abcdef", false},
                      IdCase{"backquote_before_a", "0123456789abcdef`123456789abcdef", false},
                      IdCase{"upper_G", "0123456789abcdefG123456789abcdef", false},
                      IdCase{"empty", "", false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tunewick::daemon
