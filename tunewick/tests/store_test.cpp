// The song version record: its session.json form and its public form.
#include "tunewick/daemon/store.hpp"

#include <gtest/gtest.h>

namespace tunewick::daemon {
namespace {

json::Value js(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : json::Value();
}

const std::string kId = "0123456789abcdef0123456789abcdef";
const std::string kAttempt = "fedcba9876543210fedcba9876543210";

// A full record as the store writes it, with numbers whose text matters.
const std::string kRecord =
    R"({"order":7,"id":"0123456789abcdef0123456789abcdef","status":"paused","saved_status":"paused",)"
    R"("options":{"caption":"rain","duration":30.50,"seed":18446744073709551615,"cfg":1e5,"lyrics":null},)"
    R"("input":{"z":1,"a":[0.10,2.0]},"parameter_contract":{"schema":3,"model_revision":"r1"},)"
    R"("attempt":"fedcba9876543210fedcba9876543210","checkpoint":"compute-fedcba9876543210fedcba9876543210.npz",)"
    R"("samples":96000,"saved_samples":48000,"group_key":"brevix:30","capacity":4,"updated":1700000000.25,)"
    R"("elapsed":12.0,"intent":"stop","engine_seq":18446744073709551615,"reserved":true})"
    "\n";

TEST(JobRecord, ReadAndWrittenAgainKeepsEveryByte) {
  auto saved = SavedJob::parse(kRecord);
  ASSERT_TRUE(saved) << saved.error().chain_text();
  EXPECT_EQ(saved->order, 7u);
  EXPECT_EQ(saved->job.samples, 96000u);
  EXPECT_EQ(saved->job.engine_seq, 18446744073709551615u);
  EXPECT_EQ(saved->job.updated, 1700000000.25);
  EXPECT_EQ(saved->line(), kRecord);
}

TEST(JobRecord, MemoryOnlyFieldsAreNeverWritten) {
  SavedJob saved{.job = {}, .order = 1};
  saved.job.id = kId;
  saved.job.status = "queued";
  saved.job.song = js(R"({"title":"x"})");
  saved.job.admitted = true;
  saved.job.loaded = true;
  saved.job.updated = 1700000000;
  EXPECT_EQ(saved.line(),
            R"({"order":1,"id":"0123456789abcdef0123456789abcdef","status":"queued","saved_status":"",)"
            R"("options":null,"input":null,"parameter_contract":null,"attempt":"","checkpoint":null,"samples":0,)"
            R"("saved_samples":0,"group_key":"","capacity":0,"updated":1700000000.0,"elapsed":0.0,"intent":null,)"
            R"("engine_seq":0,"reserved":false})"
            "\n");
  auto back = SavedJob::parse(saved.line());
  ASSERT_TRUE(back) << back.error().chain_text();
  EXPECT_EQ(back->line(), saved.line());
  EXPECT_EQ(back->job.song.dump(), "{}");
  EXPECT_FALSE(back->job.admitted);
  EXPECT_FALSE(back->job.loaded);
}

TEST(JobRecord, MissingOptionalFieldsTakeTheirDefaults) {
  auto saved = SavedJob::parse(
      R"({"order":2,"id":"0123456789abcdef0123456789abcdef","status":"queued","options":{},"input":{},)"
      R"("attempt":"","samples":0,"group_key":"g","capacity":1,"updated":5,"engine_seq":0,"unknown":[1]})");
  ASSERT_TRUE(saved) << saved.error().chain_text();
  const Job& job = saved->job;
  EXPECT_EQ(job.saved_status, "");
  EXPECT_TRUE(job.parameter_contract.is_null());
  EXPECT_FALSE(job.checkpoint);
  EXPECT_EQ(job.saved_samples, 0u);
  EXPECT_EQ(job.elapsed, 0.0);
  EXPECT_FALSE(job.intent);
  EXPECT_FALSE(job.reserved);
  EXPECT_EQ(job.updated, 5.0);
}

struct BadRecord {
  const char* name;
  std::string text;
  std::string error;
};
void PrintTo(const BadRecord& c, std::ostream* os) { *os << c.name; }
class JobRecordRefusal : public ::testing::TestWithParam<BadRecord> {};

TEST_P(JobRecordRefusal, NamesTheField) {
  auto saved = SavedJob::parse(GetParam().text);
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().chain_text(), GetParam().error);
}

// The record above with one member taken out or replaced.
std::string without(const std::string& key) {
  json::Value v = *json::parse(kRecord);
  v.erase(key);
  return v.dump();
}
std::string with(const std::string& key, const std::string& value) {
  json::Value v = *json::parse(kRecord);
  v.set(key, *json::parse(value));
  return v.dump();
}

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

// ---- statuses and public form ---------------------------------------------

TEST(JobStatus, PublicStatusHidesTheInnerSteps) {
  const std::vector<std::pair<std::string, std::string>> table = {
      {"queued", "queued"},     {"dispatching", "queued"}, {"preparing", "queued"},
      {"running", "running"},   {"pausing", "running"},    {"paused", "paused"},
      {"stopped", "stopped"},   {"complete", "complete"},  {"failed", "failed"},
      {"whatever", "whatever"},
  };
  for (const auto& [status, shown] : table) EXPECT_EQ(Job::public_status(status), shown) << status;
  for (const char* s : {"dispatching", "preparing", "running", "pausing"}) EXPECT_TRUE(Job::in_flight(s)) << s;
  for (const char* s : {"queued", "paused", "stopped", "complete", "failed"}) EXPECT_FALSE(Job::in_flight(s)) << s;
}

struct PublicCase {
  const char* name;
  const char* status;
  const char* song;  // the song document
  const char* expected_song;
  const char* expected_status;
};
void PrintTo(const PublicCase& c, std::ostream* os) { *os << c.name; }
class PublicForm : public ::testing::TestWithParam<PublicCase> {};

TEST_P(PublicForm, ShowsTitleRatingWorkspaceAndCover) {
  Job job;
  job.id = kId;
  job.status = GetParam().status;
  job.options = js(R"({"lyrics":"[Verse]\nCity lights","duration":30.50})");
  job.song = js(GetParam().song);
  json::Value shown = Job::public_form(job);
  EXPECT_EQ(shown.dump(), std::string(R"({"id":")") + kId + R"(","status":")" + GetParam().expected_status +
                              R"(","options":{"lyrics":"[Verse]\nCity lights","duration":30.50},"song":)" +
                              GetParam().expected_song + "}");
}

#define COVER "/api/sessions/0123456789abcdef0123456789abcdef/cover?v="

INSTANTIATE_TEST_SUITE_P(
    Table, PublicForm,
    ::testing::Values(
        PublicCase{"no_title_uses_options", "paused", "{}",
                   R"({"title":"City lights","rating":0,"workspace":"default","cover":")" COVER R"(draft"})", "paused"},
        PublicCase{"empty_title_uses_options", "running", R"({"title":"","rating":4,"workspace":"w"})",
                   R"({"title":"City lights","rating":4,"workspace":"w","cover":")" COVER R"(draft"})", "running"},
        PublicCase{"own_title", "complete", R"({"title":"Mine","extra":1})",
                   R"({"title":"Mine","rating":0,"workspace":"default","cover":")" COVER R"(final"})", "complete"},
        PublicCase{"stopped_is_final", "stopped", "{}",
                   R"({"title":"City lights","rating":0,"workspace":"default","cover":")" COVER R"(final"})", "stopped"},
        PublicCase{"pausing_shown_running", "pausing", "{}",
                   R"({"title":"City lights","rating":0,"workspace":"default","cover":")" COVER R"(draft"})", "running"},
        PublicCase{"uploaded_cover", "paused", R"({"cover_upload":"c.png","cover_version":3})",
                   R"({"title":"City lights","rating":0,"workspace":"default","cover":")" COVER R"(upload3"})", "paused"},
        PublicCase{"uploaded_cover_when_complete", "complete", R"({"cover_upload":true,"cover_version":3})",
                   R"({"title":"City lights","rating":0,"workspace":"default","cover":")" COVER R"(upload3"})",
                   "complete"},
        PublicCase{"null_rating_and_workspace_kept", "queued", R"({"rating":null,"workspace":null})",
                   R"({"title":"City lights","rating":null,"workspace":null,"cover":")" COVER R"(draft"})", "queued"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tunewick::daemon
