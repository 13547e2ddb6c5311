// The song version record: its session.json line read and written again
// byte for byte, the fields only memory holds, the defaults of missing
// optional fields, the refusals that name the field, and the statuses with
// their public words and their text.
#include "tunewick/daemon/job_record.hpp"

#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "shared/tests/support.hpp"
#include "tunewick/tests/fact_support.hpp"
#include "tunewick/tests/record_support.hpp"

namespace tunewick::daemon {
namespace {

using fact_support::kId;
using record_support::kRecord;
using record_support::with;
using record_support::without;
using test_support::js;

// Text goes through SavedJob::parse() into a Job and out again through line(), and the tests
// compare both ends: the values in memory and the exact bytes. Tables of damaged records then pin
// the refusal texts of parse(). The later tests leave the record and take up two parts used with
// it: cover_version(), which reads a count out of a song document, and SongStatus with the two Job
// functions that group statuses.
TEST(JobRecord, ReadAndWrittenAgainKeepsEveryByte) {
  auto saved = SavedJob::parse(kRecord);
  ASSERT_TRUE(saved) << saved.error().chain_text();
  EXPECT_EQ(saved->order, 7u);
  EXPECT_EQ(saved->job.samples, 96000u);
  // This is 2^64 - 1, the largest 64-bit count. A reader that went through a double would round it
  // to 2^64 and lose it.
  EXPECT_EQ(saved->job.engine_seq, 18446744073709551615u);
  // The quarter is exact in binary, so comparing the doubles with == is sound.
  EXPECT_EQ(saved->job.updated, 1700000000.25);
  EXPECT_EQ(saved->line(), kRecord);
}

// The song and the two flags are set to values that differ from their defaults, so a leak into the
// line would show. After reading back they hold the defaults again: an empty object for the song,
// not null, and false for both flags.
TEST(JobRecord, MemoryOnlyFieldsAreNeverWritten) {
  SavedJob saved{.job = {}, .order = 1};
  saved.job.id = kId;
  saved.job.status = SongStatus::queued;
  saved.job.song = js(R"({"title":"x"})");
  saved.job.admitted = true;
  saved.job.loaded = true;
  saved.job.updated = 1700000000;
  // Unset fields are still written, each in its own way: saved_status as an empty text, checkpoint
  // and intent as null. The time was set from a whole number and is written with .0 because the
  // field is a real number.
  EXPECT_EQ(saved.line(),
            R"({"order":1,"id":"0123456789abcdef0123456789abcdef","status":"queued","saved_status":"",)"
            R"("options":null,"input":null,"parameter_contract":null,"attempt":"","checkpoint":null,"samples":0,)"
            R"("saved_samples":0,"group_key":"","capacity":0,"updated":1700000000.0,"elapsed":0.0,"intent":null,)"
            R"("engine_seq":0,"reserved":false})"
            "\n");
  auto back = SavedJob::parse(saved.line());
  ASSERT_TRUE(back) << back.error().chain_text();
  // Writing the parsed record a second time shows that the empty texts and nulls above read back
  // as unset rather than as new values.
  EXPECT_EQ(back->line(), saved.line());
  EXPECT_EQ(back->job.song.dump(), "{}");
  EXPECT_FALSE(back->job.admitted);
  EXPECT_FALSE(back->job.loaded);
}

TEST(JobRecord, MissingOptionalFieldsTakeTheirDefaults) {
  // The line leaves out seven fields and adds one that no field claims, whose array value must be
  // skipped without an error. The whole number 5 is accepted for updated and becomes 5.0.
  auto saved = SavedJob::parse(
      R"({"order":2,"id":"0123456789abcdef0123456789abcdef","status":"queued","options":{},"input":{},)"
      R"("attempt":"","samples":0,"group_key":"g","capacity":1,"updated":5,"engine_seq":0,"unknown":[1]})");
  ASSERT_TRUE(saved) << saved.error().chain_text();
  const Job& job = saved->job;
  EXPECT_FALSE(job.saved_status);
  EXPECT_TRUE(job.parameter_contract.is_null());
  EXPECT_FALSE(job.checkpoint);
  EXPECT_EQ(job.saved_samples, 0u);
  EXPECT_EQ(job.elapsed, 0.0);
  EXPECT_FALSE(job.intent);
  EXPECT_FALSE(job.reserved);
  EXPECT_EQ(job.updated, 5.0);
}

// The text is a complete record line, and the error is the complete text expected back, not a part
// of it.
struct BadRecord {
  const char* name;
  std::string text;
  std::string error;
};
// GoogleTest finds this overload through the argument's namespace and prints the case name in
// place of the raw bytes of the struct.
void PrintTo(const BadRecord& c, std::ostream* os) { *os << c.name; }
class JobRecordRefusal : public ::testing::TestWithParam<BadRecord> {};

TEST_P(JobRecordRefusal, NamesTheField) {
  auto saved = SavedJob::parse(GetParam().text);
  ASSERT_FALSE(saved);
  // The whole chain is compared, so context added around the refusal would fail the row as surely
  // as a changed message.
  EXPECT_EQ(saved.error().chain_text(), GetParam().error);
}

// The second argument of with() is JSON source, which is why text values carry their own quotes.
// The order field has one message for both a missing and a wrong value. The duplicate row also
// lacks most fields and its ids are malformed, yet the repeated key is what gets reported. A count
// written as 1.0 is refused although its value is whole.
INSTANTIATE_TEST_SUITE_P(
    Table, JobRecordRefusal,
    ::testing::Values(
        BadRecord{"no_order", without("order"), "Missing creation order"},
        BadRecord{"order_negative", with("order", "-1"), "Missing creation order"},
        BadRecord{"no_id", without("id"), "missing field `id`"},
        BadRecord{"no_status", without("status"), "missing field `status`"},
        BadRecord{"no_options", without("options"), "missing field `options`"},
        BadRecord{"no_input", without("input"), "missing field `input`"},
        BadRecord{"no_attempt", without("attempt"), "missing field `attempt`"},
        BadRecord{"no_samples", without("samples"), "missing field `samples`"},
        BadRecord{"no_group_key", without("group_key"), "missing field `group_key`"},
        BadRecord{"no_capacity", without("capacity"), "missing field `capacity`"},
        BadRecord{"no_updated", without("updated"), "missing field `updated`"},
        BadRecord{"no_engine_seq", without("engine_seq"), "missing field `engine_seq`"},
        BadRecord{"duplicate", R"({"order":1,"id":"a","id":"b"})", "duplicate field `id`"},
        BadRecord{"samples_float", with("samples", "1.0"), "invalid type for field `samples`: expected an unsigned integer"},
        BadRecord{"samples_negative", with("samples", "-3"),
                  "invalid type for field `samples`: expected an unsigned integer"},
        BadRecord{"status_number", with("status", "3"), "invalid type for field `status`: expected a string"},
        BadRecord{"reserved_text", with("reserved", "\"yes\""), "invalid type for field `reserved`: expected a boolean"},
        BadRecord{"checkpoint_number", with("checkpoint", "1"),
                  "invalid type for field `checkpoint`: expected a string or null"},
        BadRecord{"id_upper_case", with("id", "\"0123456789ABCDEF0123456789ABCDEF\""),
                  "field `id` is not a song id: '0123456789ABCDEF0123456789ABCDEF'"},
        BadRecord{"id_climbs_out", with("id", "\"../../../../../../../../../etc\""),
                  "field `id` is not a song id: '../../../../../../../../../etc'"},
        BadRecord{"attempt_path", with("attempt", "\"x/../../y\""), "field `attempt` is not an attempt id: 'x/../../y'"},
        BadRecord{"not_an_object", "[1]", "invalid type: a session record must be an object"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- the song document's count of cover uploads ----------------------------

struct CoverCount {
  const char* name;
  const char* song;                    // the song document
  std::optional<std::uint64_t> count;  // none: not a count
};
void PrintTo(const CoverCount& c, std::ostream* os) { *os << c.name; }
class CoverVersion : public ::testing::TestWithParam<CoverCount> {};

// A count the program wrote reads as it is; a number no upload could have
// counted to is refused, never read as some other count.
TEST_P(CoverVersion, IsACountOrRefused) {
  auto count = cover_version(js(GetParam().song));
  if (!GetParam().count) {
    // The streamed value is evaluated only when the assertion fails, and then the result does hold
    // a count.
    ASSERT_FALSE(count) << *count;
    // Searching backwards from position 0 can match only at position 0, so this tests how the
    // message starts and leaves its ending open.
    EXPECT_EQ(count.error().message().rfind("field `cover_version` is not a count of cover uploads: ", 0), 0u)
        << count.error().message();
    return;
  }
  ASSERT_TRUE(count) << count.error().chain_text();
  EXPECT_EQ(*count, *GetParam().count);
}

// A missing key, a null, a text or a document that is no object counts as 0, while a number that
// is no count is an error. The limit is 2^53: from there on doubles no longer tell neighbours
// apart, and 9007199254740993 would round to 9007199254740992. A real with a whole value, 3.0,
// still reads as 3.
INSTANTIATE_TEST_SUITE_P(
    Table, CoverVersion,
    ::testing::Values(CoverCount{"absent", R"({"title":"x"})", 0}, CoverCount{"a_text", R"({"cover_version":"3"})", 0},
                      CoverCount{"null", R"({"cover_version":null})", 0}, CoverCount{"not_an_object", "[3]", 0},
                      CoverCount{"three", R"({"cover_version":3})", 3},
                      CoverCount{"three_written_as_a_real", R"({"cover_version":3.0})", 3},
                      CoverCount{"two_to_the_53", R"({"cover_version":9007199254740992})", 9007199254740992u},
                      CoverCount{"one_past_two_to_the_53", R"({"cover_version":9007199254740993})", std::nullopt},
                      CoverCount{"1e20", R"({"cover_version":1e20})", std::nullopt},
                      CoverCount{"two_to_the_64", R"({"cover_version":18446744073709551616})", std::nullopt},
                      CoverCount{"two_to_the_64_less_one", R"({"cover_version":18446744073709551615})", std::nullopt},
                      CoverCount{"negative", R"({"cover_version":-1})", std::nullopt},
                      CoverCount{"a_fraction", R"({"cover_version":2.5})", std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- statuses -------------------------------------------------------------------

TEST(JobStatus, PublicStatusHidesTheInnerSteps) {
  // The last row shows that a status with no public word of its own passes through unchanged.
  const std::vector<std::pair<std::string, std::string>> table = {
      {"queued", "queued"},     {"dispatching", "queued"}, {"preparing", "queued"},
      {"running", "running"},   {"pausing", "running"},    {"paused", "paused"},
      {"stopped", "stopped"},   {"complete", "complete"},  {"failed", "failed"},
      {"whatever", "whatever"},
  };
  for (const auto& [status, shown] : table) EXPECT_EQ(Job::public_status(SongStatus::read(status)), shown) << status;
  // In flight is not the same grouping as the public word: dispatching and preparing are shown as
  // queued but are in flight, while queued itself is not.
  for (const char* s : {"dispatching", "preparing", "running", "pausing"}) {
    EXPECT_TRUE(Job::in_flight(SongStatus::read(s))) << s;
  }
  for (const char* s : {"queued", "paused", "stopped", "complete", "failed", "created"}) {
    EXPECT_FALSE(Job::in_flight(SongStatus::read(s))) << s;
  }
}

// A status is text only in what is read and written; every text reads back
// as the status it names, and one of an older layout keeps its words.
TEST(JobStatus, ReadsBackFromItsText) {
  for (const char* s : {"queued", "dispatching", "preparing", "running", "pausing", "paused", "stopped", "complete",
                        "failed", "created", ""}) {
    // The empty text is a status too and must come back empty, since a record with no saved status
    // is written that way.
    EXPECT_EQ(SongStatus::read(s).text(), s);
  }
  EXPECT_EQ(SongStatus::read("paused"), SongStatus(SongStatus::paused));
  // An unknown word reads as other but keeps its text, and equality looks at that text: created
  // equals created and differs from done. Matching is case-sensitive, so Paused is an unknown word
  // and not the paused status.
  EXPECT_EQ(SongStatus::read("created").name(), SongStatus::other);
  EXPECT_EQ(SongStatus::read("created"), SongStatus::read("created"));
  EXPECT_FALSE(SongStatus::read("created") == SongStatus::read("done"));
  EXPECT_FALSE(SongStatus::read("Paused") == SongStatus(SongStatus::paused));
}

}  // namespace
}  // namespace tunewick::daemon
