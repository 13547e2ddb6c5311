// A benchmark row's statistics and the texts every view of a row shares.
#include "tunewick/daemon/profile_report.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "shared/tests/support.hpp"

namespace tunewick::profile_report {
namespace {

using test_support::js;

// A value that is not a number becomes -1e300, far from any figure expected here, so a missing
// statistic fails its comparison. A default of 0 could pass for a real result.
double f64(const json::Value& value) { return value.as_f64().value_or(-1e300); }

// Lists the names in the object's own order, so comparing the vectors checks order as well as
// presence. A value that is not an object gives an empty list.
std::vector<std::string> keys(const json::Value& object) {
  std::vector<std::string> out;
  if (const json::Object* members = object.as_object()) {
    for (const auto& [key, value] : *members) out.push_back(key);
  }
  return out;
}

// Three ok songs and one that failed, figured by hand:
//   generation 10, 12, 17 s -> mean 13, sd sqrt(26 / 2) = 3.6056
//   audio 40, 40, 50 s      -> rtf 0.25, 0.3, 0.34: mean 0.29667, sd 0.045092
//   first audio 2, 3 (the third has none) -> n 2, mean 2.5, sd 0.70711
// The failed song's numbers count nowhere.
json::Value three_songs() {
  // The row's own status is oom, yet its ok songs are still measured: each sample's status decides
  // whether it counts.
  return js(R"({"mode":"stream","concurrency":1,"status":"oom","samples":[
    {"id":"01","status":"ok","audio_seconds":40,"generation_seconds":10,"first_pcm_seconds":2,
     "stages":{"plan":{"tokens":100,"seconds":2.0,"tok_s":50.0},"abc":{"tokens":300,"seconds":5.0,"tok_s":60.0},
               "music":{"tokens":1000,"seconds":8.0,"tok_s":125.0}}},
    {"id":"02","status":"ok","audio_seconds":40,"generation_seconds":12,"first_pcm_seconds":3,
     "stages":{"plan":{"tokens":120,"seconds":2.0,"tok_s":60.0},"music":{"tokens":1000,"seconds":10.0,"tok_s":100.0}}},
    {"id":"03","status":"ok","audio_seconds":50,"generation_seconds":17,"first_pcm_seconds":null},
    {"id":"04","status":"error","audio_seconds":1,"generation_seconds":1000,"first_pcm_seconds":900}]})");
}

TEST(RowStatistics, MatchAHandComputedTable) {
  json::Value row = three_songs();
  measure_row(row);
  // Taken after measure_row, which adds the statistics to the row in place.
  const json::Value& s = row["statistics"];
  EXPECT_EQ(s["version"], json::Value(2));
  EXPECT_EQ(s["generation_seconds"]["n"], json::Value(3));
  EXPECT_DOUBLE_EQ(f64(s["generation_seconds"]["mean"]), 13.0);
  EXPECT_NEAR(f64(s["generation_seconds"]["sd"]), 3.605551, 1e-6);
  EXPECT_NEAR(f64(s["rtf"]["mean"]), 0.2966667, 1e-7);
  EXPECT_NEAR(f64(s["rtf"]["sd"]), 0.0450925, 1e-7);
  EXPECT_EQ(s["first_pcm_seconds"], js(R"({"n":2,"mean":2.5,"sd":0.7071067811865476})"));
  // The digit count applies to the mean and the spread alike: 3.6056 is shown as 3.6 here, and
  // 0.045092 as 0.045 with three digits.
  EXPECT_EQ(stat(row, "generation_seconds", 1), "13.0 ± 3.6");
  EXPECT_EQ(stat(row, "rtf", 3), "0.297 ± 0.045");
  EXPECT_EQ(stat(row, "first_pcm_seconds", 2), "2.50 ± 0.71");
  // The stage rates of the songs that have the stage; the second song has no abc.
  EXPECT_EQ(s["abc"], js(R"({"n":1,"mean":60.0,"sd":null})"));
  EXPECT_EQ(s["ar_stages"]["plan"]["tokens"], js(R"({"n":2,"mean":110.0,"sd":14.142135623730951})"));
  // Only the first song has all three stages to add up.
  EXPECT_EQ(s["ar_seconds"], js(R"({"n":1,"mean":15.0,"sd":null})"));
  // With a single song the sd is null, and the text then leaves out the ± part instead of showing
  // a spread of zero.
  EXPECT_EQ(stat(row, "ar_seconds", 1), "15.0");
  EXPECT_EQ(s["dit_seconds"], json::Value());
  // No song has windows or a stored dit time, so the statistic is null and its text is a dash.
  EXPECT_EQ(stat(row, "dit_seconds", 1), "—");
  // 1 / mean rtf, and the spread carried through to it to first order.
  EXPECT_NEAR(f64(s["speed"]), 3.370787, 1e-6);
  // The slope of 1/x has size 1/x², so the sd is divided by the squared mean: 0.0450925 /
  // 0.0880111 is about 0.5124.
  EXPECT_NEAR(f64(s["inverse_rtf"]["sd"]), 0.0450925 / (0.2966667 * 0.2966667), 1e-5);
  EXPECT_EQ(s["inverse_rtf"]["n"], json::Value(3));
  // Fixes the order of the members too. The last two are derived from the rtf statistic.
  EXPECT_EQ(keys(s), (std::vector<std::string>{"version", "audio_seconds", "generation_seconds", "first_pcm_seconds",
                                               "rtf", "ar_seconds", "dit_seconds", "condition_seconds",
                                               "decoder_seconds", "other_seconds", "playback_wait_seconds",
                                               "export_seconds", "plan", "ar_stages", "abc", "music", "speed",
                                               "inverse_rtf"}));
  EXPECT_EQ(keys(s["inverse_rtf"]), (std::vector<std::string>{"mean", "n", "sd"}));
  // The failed song is left as it came.
  EXPECT_FALSE((*row["samples"].as_array())[3].contains("rtf"));
}

// The factors are 0.23, 0.25 and 0.27, with mean 0.25 and sd 0.02. Speed is 1 / 0.25 = 4, and its
// spread 0.02 / 0.0625 = 0.32.
TEST(RowStatistics, SpeedCarriesTheSpreadOfTheRealTimeFactor) {
  json::Value row = js(R"({"samples":[{"status":"ok","audio_seconds":100,"generation_seconds":23},
    {"status":"ok","audio_seconds":100,"generation_seconds":25},{"status":"ok","audio_seconds":100,"generation_seconds":27}]})");
  measure_row(row);
  // The inverse of the mean, not the mean of the inverses: averaging 1/0.23, 1/0.25 and 1/0.27
  // would give about 4.017 and fail this tolerance.
  EXPECT_NEAR(f64(row["statistics"]["speed"]), 4.0, 1e-12);
  EXPECT_NEAR(f64(row["statistics"]["inverse_rtf"]["mean"]), 4.0, 1e-12);
  EXPECT_NEAR(f64(row["statistics"]["inverse_rtf"]["sd"]), 0.32, 1e-12);
  EXPECT_EQ(stat(row, "inverse_rtf", 2), "4.00 ± 0.32");
}

TEST(RowStatistics, OneSongHasNoSpreadAndNoSongsHaveNoFigures) {
  // The sample sd divides by n - 1, which is 0 for one song, so the spread must be null while n
  // and mean are still given.
  json::Value one = js(R"({"samples":[{"status":"ok","audio_seconds":12.3}]})");
  measure_row(one);
  EXPECT_EQ(one["statistics"]["audio_seconds"], js(R"({"n":1,"mean":12.3,"sd":null})"));
  EXPECT_EQ(stat(one, "audio_seconds", 1), "12.3");

  // The row says ok but neither song does, so the 5 seconds of the paused one must not be counted.
  json::Value none = js(R"({"status":"ok","samples":[{"status":"paused","audio_seconds":5},{"status":"failed"}]})");
  measure_row(none);
  const json::Value& s = none["statistics"];
  EXPECT_EQ(s["version"], json::Value(2));
  for (const char* metric : {"audio_seconds", "rtf", "plan", "music"}) EXPECT_TRUE(s[metric].is_null()) << metric;
  EXPECT_TRUE(s["ar_stages"]["abc"]["tokens"].is_null());
  // With no mean rtf to invert, these two are left out entirely, unlike the other metrics, which
  // read as null.
  EXPECT_FALSE(s.contains("speed"));
  EXPECT_FALSE(s.contains("inverse_rtf"));

  // Without samples nothing is measured, and what was there stays.
  json::Value empty = js(R"({"samples":[],"statistics":{"version":1}})");
  measure_row(empty);
  EXPECT_EQ(empty["statistics"], js(R"({"version":1})"));
}

// What measure_row writes into one ok sample of a row.
struct SampleCase {
  const char* name;
  const char* row;      // the row's own fields, without samples
  const char* sample;   // the one sample
  const char* expected; // fields of the measured sample; null: must be null; absent keys listed in `missing`
  std::vector<std::string> missing;
};
// GoogleTest finds this by argument-dependent lookup, so it must stay in the type's namespace.
// Without it, the struct would be printed as raw bytes.
void PrintTo(const SampleCase& c, std::ostream* os) { *os << c.name; }
class SampleFields : public ::testing::TestWithParam<SampleCase> {};

TEST_P(SampleFields, AreDerived) {
  const SampleCase& c = GetParam();
  // The case's row gives the mode and concurrency that some derivations depend on; its single
  // sample is added before measuring.
  json::Value row = js(c.row);
  json::Value samples = json::Value::array();
  samples.push_back(js(c.sample));
  row.set("samples", samples);
  measure_row(row);
  const json::Value& sample = (*row["samples"].as_array())[0];
  const json::Value expected = js(c.expected);
  // Only the fields a case lists are compared, so other derived fields may appear unmentioned. An
  // expected {} checks nothing here and leaves the case to its missing list.
  for (const auto& [key, value] : *expected.as_object()) {
    const json::Value* got = sample.find(key);
    // Stops the test on an absent field, since the pointer is dereferenced just below.
    ASSERT_NE(got, nullptr) << key;
    // Top-level numbers get a tolerance for rounding in sums and quotients. Anything else, nested
    // objects and nulls included, must be equal.
    if (value.is_number()) {
      EXPECT_NEAR(f64(*got), f64(value), 1e-12) << key;
    } else {
      EXPECT_EQ(*got, value) << key;
    }
  }
  // Absent and null are different outcomes: an rtf that cannot be figured is not written, while an
  // ar_seconds without all its stages is written as null.
  for (const std::string& key : c.missing) EXPECT_FALSE(sample.contains(key)) << key;
}

// The first token comes at 5.0 + 0.5 - 2.0 = 3.5, counted from the first span even though that
// span gave no output. Window times add per event, 1.5 + 2.0 = 3.5, and one window without a time
// makes its sum null. The remainder is 10 - 4 - 3 - 1 = 2: condition_seconds is not subtracted,
// and 7 - 8 would be negative, so nothing is written. It is figured only for whole songs at
// concurrency 1, as the last two cases show.
INSTANTIATE_TEST_SUITE_P(
    Table, SampleFields,
    ::testing::Values(
        SampleCase{"RtfReplacesAnEarlierValue", "{}",
                   R"({"status":"ok","audio_seconds":20,"generation_seconds":5,"rtf":9})", R"({"rtf":0.25})", {}},
        SampleCase{"NoRtfWithoutAudio", "{}", R"({"status":"ok","audio_seconds":0,"generation_seconds":5})", "{}",
                   {"rtf"}},
        SampleCase{"StoredLanguageModelTimeIsKept", "{}",
                   R"({"status":"ok","ar_seconds":7.5,"stages":{"plan":{"seconds":1},"music":{"seconds":2}}})",
                   R"({"ar_seconds":7.5})", {}},
        SampleCase{"NoLanguageModelTimeWithoutAllStages", "{}",
                   R"({"status":"ok","stages":{"plan":{"seconds":1},"music":{"seconds":2}}})",
                   R"({"ar_seconds":null})", {}},
        SampleCase{"FirstTokenCountsFromTheFirstSpan", "{}",
                   R"({"status":"ok","stages":{"plan":{"spans":[{"start":2.0,"first_output_seconds":null},
                       {"start":5.0,"first_output_seconds":0.5}]},"abc":{"spans":[]},"music":{"tokens":3}}})",
                   R"({"stages":{"plan":{"spans":[{"start":2.0,"first_output_seconds":null},
                       {"start":5.0,"first_output_seconds":0.5}],"first_token_seconds":3.5},
                       "abc":{"spans":[],"first_token_seconds":null},"music":{"tokens":3}}})",
                   {}},
        SampleCase{"WindowsAddUpPerEvent", "{}",
                   R"({"status":"ok","windows":[{"event":"dit","seconds":1.5},{"event":"decoder","seconds":0.5},
                       {"event":"dit","seconds":2.0}]})",
                   R"({"dit_seconds":3.5,"decoder_seconds":0.5,"condition_seconds":null})", {}},
        SampleCase{"AWindowWithoutTimeLeavesItsSumOpen", "{}",
                   R"({"status":"ok","windows":[{"event":"dit","seconds":1.5},{"event":"dit"}]})",
                   R"({"dit_seconds":null})", {}},
        SampleCase{"NoWindowsKeepsAStoredTime", "{}", R"({"status":"ok","dit_seconds":4})",
                   R"({"dit_seconds":4,"decoder_seconds":null})", {}},
        SampleCase{"WholeSongRemainder", R"({"mode":"whole","concurrency":1})",
                   R"({"status":"ok","generation_seconds":10,"ar_seconds":4,"dit_seconds":3,"decoder_seconds":1,
                       "condition_seconds":5})",
                   R"({"other_seconds":2})", {}},
        SampleCase{"NoRemainderWhenPartsExceedTheWhole", R"({"mode":"whole","concurrency":1})",
                   R"({"status":"ok","generation_seconds":7,"ar_seconds":4,"dit_seconds":3,"decoder_seconds":1})",
                   "{}", {"other_seconds"}},
        SampleCase{"NoRemainderAboveOneRequest", R"({"mode":"whole","concurrency":2})",
                   R"({"status":"ok","generation_seconds":10,"ar_seconds":4,"dit_seconds":3,"decoder_seconds":1})",
                   "{}", {"other_seconds"}},
        SampleCase{"NoRemainderWhileStreaming", R"({"mode":"stream","concurrency":1})",
                   R"({"status":"ok","generation_seconds":10,"ar_seconds":4,"dit_seconds":3,"decoder_seconds":1})",
                   "{}", {"other_seconds"}}),
    [](const auto& info) { return std::string(info.param.name); });

struct TextCase {
  const char* name;
  const char* row;
  std::string expected;
};
// Keeps failure output to the case's name, as for SampleCase.
void PrintTo(const TextCase& c, std::ostream* os) { *os << c.name; }
class Label : public ::testing::TestWithParam<TextCase> {};

TEST_P(Label, Reads) { EXPECT_EQ(name(js(GetParam().row)), GetParam().expected); }

// A row without a model takes the default name, and pytorch is shown with vLLM while cpp stays as
// it is. An unknown mode, backend or precision becomes a dash, but a missing concurrency is
// printed as null.
INSTANTIATE_TEST_SUITE_P(
    Table, Label,
    ::testing::Values(
        TextCase{"DefaultModelAndTheVllmName",
                 R"({"backend":"pytorch","precision":"4-bit","mode":"stream","concurrency":2})",
                 "Brevix · vLLM + PyTorch 4-bit · 流式 ×2"},
        TextCase{"NamedWholeSong", R"({"model":"Orvane","backend":"cpp","precision":"Q8_0","mode":"whole","concurrency":1})",
                 "Orvane · cpp Q8_0 · 整曲 ×1"},
        TextCase{"NothingKnown", R"({"mode":"both"})", "Brevix · — — · — ×null"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ProfileText, SafeKeepsATableCellOnOneLine) {
  // A bare | would end a Markdown table cell, so it is escaped. Carriage return and line feed each
  // become one space, which is why two stand before the c.
  EXPECT_EQ(safe("a|b\r\nc"), "a\\|b  c");
  EXPECT_EQ(safe("plain — text"), "plain — text");
}

// Rounded from the exact binary value, as printf does: 2.675 is stored as
// 2.67499999..., and a tie rounds to even.
TEST(ProfileText, NumbersAreCorrectlyRounded) {
  EXPECT_EQ(fixed(js("2.675"), 2), "2.67");
  EXPECT_EQ(fixed(js("1.005"), 2), "1.00");
  // 0.125 and -1.25 are exact in binary and so are true ties: they go to the even digits 0.12 and
  // -1.2, where rounding half away from zero would give 0.13 and -1.3.
  EXPECT_EQ(fixed(js("0.125"), 2), "0.12");
  EXPECT_EQ(fixed(js("-1.25"), 1), "-1.2");
  EXPECT_EQ(fixed(js("12"), 1), "12.0");
  // A string of digits is not converted; anything but a number gives the dash.
  EXPECT_EQ(fixed(js("\"12\""), 1), "—");
  EXPECT_EQ(fixed(json::Value(), 1), "—");
}

TEST(ProfileText, EnrichMeasuresOnlyRowsOfAnOlderLayout) {
  // The text "kept" stands where a measured object would be, so it survives only if the version 2
  // row is not measured again. A row with no statistics counts as older, just like version 1.
  json::Value report = js(R"({"rows":[
    {"samples":[{"status":"ok","audio_seconds":10}],"statistics":{"version":2,"audio_seconds":"kept"}},
    {"samples":[{"status":"ok","audio_seconds":10}],"statistics":{"version":1}},
    {"samples":[{"status":"ok","audio_seconds":10}]},
    "not a row"]})");
  enrich(report);
  const json::Array& rows = *report["rows"].as_array();
  EXPECT_EQ(rows[0]["statistics"]["audio_seconds"], json::Value("kept"));
  EXPECT_EQ(rows[1]["statistics"]["audio_seconds"]["n"], json::Value(1));
  EXPECT_EQ(rows[2]["statistics"]["version"], json::Value(2));
  // An entry that is not an object is passed over unchanged and does not stop the others from
  // being measured.
  EXPECT_EQ(rows[3], json::Value("not a row"));
}

}  // namespace
}  // namespace tunewick::profile_report
