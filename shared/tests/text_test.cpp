/*
 * Runs well-formed and broken byte strings from one table through lossy_utf8 and valid_utf8, so
 * that a new sequence needs just a new row.
 */
#include "shared/text.hpp"

#include <gtest/gtest.h>

namespace tunewick::text {
namespace {

struct Utf8Case {
  std::string name;
  std::string bytes;
  std::string text;
};

void PrintTo(const Utf8Case& c, std::ostream* os) { *os << c.name; }

class LossyUtf8 : public ::testing::TestWithParam<Utf8Case> {};

TEST_P(LossyUtf8, ReplacesEachMaximalIllFormedPart) {
  const Utf8Case& c = GetParam();
  EXPECT_EQ(lossy_utf8(c.bytes), c.text);
  EXPECT_EQ(valid_utf8(c.bytes), c.bytes == c.text) << "valid exactly when nothing is replaced";
}

// The UTF-8 bytes of U+FFFD, the replacement character.
const std::string R = "\xEF\xBF\xBD";

// How much one replacement covers is the point: E2 82 begins a sequence that x cuts short, so two
// bytes give one R, while ED A0 80 would spell a surrogate and gives one R per byte.
INSTANTIATE_TEST_SUITE_P(
    Sequences, LossyUtf8,
    ::testing::Values(Utf8Case{"ValidTextIsKept", "B\xE2\x99\xAD major \xF0\x9F\x8E\xB5", "B\xE2\x99\xAD major \xF0\x9F\x8E\xB5"},
                      Utf8Case{"LoneLeadByte", "caf\xC3", "caf" + R},
                      Utf8Case{"TruncatedThreeByteSequenceIsOne", "\xE2\x82x", R + "x"},
                      Utf8Case{"TruncatedFourByteSequenceIsOne", "\xF0\x9F\x98", R},
                      Utf8Case{"SurrogateIsThree", "\xED\xA0\x80", R + R + R},
                      Utf8Case{"OverlongIsTwo", "\xC0\xAF", R + R},
                      Utf8Case{"StrayContinuation", "a\x80" "b", "a" + R + "b"},
                      Utf8Case{"BeyondUnicode", "\xF4\x90\x80\x80", R + R + R + R}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace tunewick::text
