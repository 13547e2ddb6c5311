/*
 * Pins down how the JSON reader and its Value type behave, down to the exact characters written.
 * Text goes through parse(), which gives either a Value or an error with a message; the Value is
 * then written with dump() or dump_pretty(), read through typed accessors, compared or edited.
 * Numbers keep the text they were read with, which is why so many checks compare strings. The
 * tests share no state and can run in any order.
 */
#include "shared/json.hpp"

#include <cmath>
#include <limits>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace tunewick::json {
namespace {

struct RoundTrip {
  const char* name;
  const char* input;
  const char* compact;
};

// GoogleTest finds this through the type's namespace and shows the case's name on a failure
// instead of the struct's raw bytes.
void PrintTo(const RoundTrip& c, std::ostream* os) { *os << c.name; }

class RoundTripTest : public ::testing::TestWithParam<RoundTrip> {};

// Read and written again, a document keeps its member order and every
// number's characters.
TEST_P(RoundTripTest, KeepsOrderAndNumberText) {
  auto v = parse(GetParam().input);
  ASSERT_TRUE(v) << v.error().chain_text();
  EXPECT_EQ(v->dump(), GetParam().compact);
  auto again = parse(v->dump());
  ASSERT_TRUE(again);
  EXPECT_EQ(again->dump(), GetParam().compact);
}

INSTANTIATE_TEST_SUITE_P(
    Table, RoundTripTest,
    ::testing::Values(
        RoundTrip{"order", R"({"z": 1, "a": 2, "m": {"y": 3, "b": 4}})", R"({"z":1,"a":2,"m":{"y":3,"b":4}})"},
        RoundTrip{"decimal_zeros", R"([1.50, 0.10, 2.0, 1e5, 1E+05, -0.0, 3.141592653589793238462643])",
                  R"([1.50,0.10,2.0,1e5,1E+05,-0.0,3.141592653589793238462643])"},
        RoundTrip{"big_integers", R"([18446744073709551615, -9223372036854775808, 123456789012345678901234567890])",
                  R"([18446744073709551615,-9223372036854775808,123456789012345678901234567890])"},
        RoundTrip{"strings", R"(["é 日本", "tab\tquote\" back\\ nl\n", "\u00e9", "\u0001", "a/b"])",
                  R"(["é 日本","tab\tquote\" back\\ nl\n","é","\u0001","a/b"])"},
        RoundTrip{"literals_and_empties", R"( {"a": null, "b": true, "c": false, "d": [], "e": {}} )",
                  R"({"a":null,"b":true,"c":false,"d":[],"e":{}})"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Json, ProgramMadeNumbersUseTheShortestForm) {
  EXPECT_EQ(Value(0.1).dump(), "0.1");
  EXPECT_EQ(Value(1.5).dump(), "1.5");
  EXPECT_EQ(Value(1.0 / 3.0).dump(), "0.3333333333333333");
  EXPECT_EQ(Value(1e21).dump(), "1e+21");
  EXPECT_EQ(Value(-42).dump(), "-42");
  // A double cannot hold every integer above 2^53, so these exact digits show that the value does
  // not pass through one.
  EXPECT_EQ(Value(std::numeric_limits<unsigned long long>::max()).dump(), "18446744073709551615");
  // Reads back to the same double.
  for (double d : {0.1, 1.0 / 3.0, 5e-324, 1.7976931348623157e308, 48000.25}) {
    EXPECT_EQ(*parse(Value(d).dump())->as_f64(), d);
  }
  // JSON has no number for NaN or infinity, so such a value becomes null when it is made.
  EXPECT_TRUE(Value(std::nan("")).is_null());
  EXPECT_TRUE(Value(std::numeric_limits<double>::infinity()).is_null());
}

// Floats that readers must take for floats keep a fraction even when whole.
TEST(Json, FloatingAlwaysHasAFractionOrAnExponent) {
  // 12.0 keeps its ".0" and so reads back as a float; 1e+21 needs no fraction because the exponent
  // already marks it.
  const std::pair<double, const char*> table[] = {
      {12.0, "12.0"}, {0.0, "0.0"}, {-3.0, "-3.0"}, {1700000000.25, "1700000000.25"}, {1e21, "1e+21"}, {0.5, "0.5"},
  };
  for (const auto& [d, text] : table) {
    EXPECT_EQ(Value::floating(d).dump(), text) << text;
    EXPECT_FALSE(Value::floating(d).is_integer()) << text;
  }
  EXPECT_TRUE(Value::floating(std::nan("")).is_null());
  EXPECT_TRUE(Value::floating(-std::numeric_limits<double>::infinity()).is_null());
}

TEST(Json, TypedReads) {
  auto v = *parse(R"({"i": 3, "f": 3.0, "neg": -1, "big": 18446744073709551616, "s": "3", "b": true})");
  EXPECT_EQ(v["i"].as_u64(), 3u);
  EXPECT_EQ(v["i"].as_i64(), 3);
  EXPECT_TRUE(v["i"].is_integer());
  EXPECT_FALSE(v["f"].is_integer());
  EXPECT_EQ(v["f"].as_u64(), std::nullopt) << "3.0 is a number but not the integer 3";
  EXPECT_EQ(v["f"].as_f64(), 3.0);
  EXPECT_EQ(v["neg"].as_u64(), std::nullopt);
  EXPECT_EQ(v["neg"].as_i64(), -1);
  // 18446744073709551616 is 2^64, one past the largest unsigned 64-bit value; the read gives
  // nothing rather than wrapping to 0.
  EXPECT_EQ(v["big"].as_u64(), std::nullopt);
  EXPECT_EQ(v["s"].as_u64(), std::nullopt);
  EXPECT_EQ(v["b"].as_bool(), true);
  EXPECT_TRUE(v["missing"].is_null());
  EXPECT_EQ(v["i"]["deeper"].is_null(), true) << "indexing a non-object gives null";
}

TEST(Json, NumbersAreEqualOnlyWhenTheirTextsAre) {
  EXPECT_FALSE(*parse("1.50") == *parse("1.5"));
  EXPECT_TRUE(*parse("1.50") == *parse("1.50"));
  EXPECT_TRUE(*parse(R"({"a":1,"b":[2]})") == *parse(R"({"b":[2],"a":1})")) << "member order does not matter";
  EXPECT_FALSE(*parse(R"([1,2])") == *parse(R"([2,1])"));
}

TEST(Json, MembersAreSetInPlaceAndAppended) {
  Value v;
  v.set("b", 1);
  v.set("a", 2);
  // Setting a key again keeps its first place, so b is still written before a.
  v.set("b", "again");
  EXPECT_EQ(v.dump(), R"({"b":"again","a":2})");
  EXPECT_TRUE(v.erase("b"));
  EXPECT_FALSE(v.erase("b"));
  EXPECT_EQ(v.dump(), R"({"a":2})");
}

TEST(Json, PrettyFormUsesTwoSpaces) {
  auto v = *parse(R"({"a":1,"list":[1,{"x":null}],"empty":{},"none":[]})");
  EXPECT_EQ(v.dump_pretty(),
            "{\n"
            "  \"a\": 1,\n"
            "  \"list\": [\n"
            "    1,\n"
            "    {\n"
            "      \"x\": null\n"
            "    }\n"
            "  ],\n"
            "  \"empty\": {},\n"
            "  \"none\": []\n"
            "}");
}

TEST(Json, DuplicateKeys) {
  EXPECT_EQ(parse(R"({"a":1,"a":2})")->dump(), R"({"a":2})") << "last one wins by default";
  auto strict = parse(R"({"id":"x","id":"y"})", {.reject_duplicate_keys = true});
  ASSERT_FALSE(strict);
  EXPECT_EQ(strict.error().message(), "duplicate field `id`");
  EXPECT_TRUE(parse(R"({"a":{"k":1},"b":{"k":2}})", {.reject_duplicate_keys = true})) << "same key in two objects";
}

TEST(Json, BadInputIsAnErrorWithItsPosition) {
  for (const char* bad : {"", "{", "[1,]", "{\"a\" 1}", "01", "1 2", "NaN", "\"\xC3\"", "\"\xFF\""}) {
    auto v = parse(bad);
    ASSERT_FALSE(v) << bad;
    // Searching backwards from position 0 can only match at the start, so this is a starts-with
    // check.
    EXPECT_EQ(v.error().message().rfind("parse error", 0), 0u) << v.error().message();
  }
  // 1e400 is past the largest double, about 1.8e308, and is refused, although integers beyond 64
  // bits are accepted.
  EXPECT_EQ(parse("[1e400]").error().message(), "number overflow parsing '1e400'");
}

// Arrays and objects `depth` deep, alternating, around a number.
std::string nested(std::size_t depth) {
  std::string text;
  for (std::size_t i = 0; i < depth; ++i) text += i % 2 ? "{\"k\":" : "[";
  text += '1';
  // Closes in reverse with the same odd-even choice as the opening loop: depth 3 gives
  // [{"k":[1]}].
  for (std::size_t i = depth; i-- > 0;) text += i % 2 ? '}' : ']';
  return text;
}

TEST(Json, NestingIsBoundedByDefaultAndByTheReader) {
  struct Case {
    std::size_t depth;
    std::size_t limit;  // 0: the default
    bool accepted;
  };
  // The limit itself is accepted and one level more is refused: 64 passes at 64, 65 does not. Two
  // million levels have to be refused before the nesting can use up the stack.
  for (const Case& c : {Case{kMaxDepth, 0, true}, Case{kMaxDepth + 1, 0, false}, Case{64, 64, true},
                        Case{65, 64, false}, Case{1, 1, true}, Case{2'000'000, 0, false}}) {
    ParseOptions options;
    if (c.limit) options.max_depth = c.limit;
    auto v = parse(nested(c.depth), options);
    ASSERT_EQ(bool(v), c.accepted) << c.depth << " deep, limit " << c.limit;
    if (c.accepted) {
      EXPECT_EQ(v->dump(), nested(c.depth));
    } else {
      EXPECT_EQ(v.error().message(), fmt::format("JSON nests deeper than {} levels", options.max_depth));
    }
  }
  // Scalars do not count as a level: a bare value passes any limit.
  EXPECT_TRUE(parse("\"x\"", {.max_depth = 1}));
}

TEST(Json, InvalidTextMadeByTheProgramIsWrittenNotThrown) {
  // The byte C3 opens a two-byte character whose second byte never comes, so the replacement
  // character, EF BF BD, is written for it.
  EXPECT_EQ(Value(std::string("caf\xC3")).dump(), "\"caf\xEF\xBF\xBD\"");
}

}  // namespace
}  // namespace tunewick::json
