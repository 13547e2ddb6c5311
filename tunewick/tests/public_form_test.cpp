// A version's public form: the song fields a listing shows, with the title
// taken from the lyrics when it has none, and the cover's address by what
// the song has.
#include "tunewick/daemon/public_form.hpp"

#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "shared/tests/support.hpp"
#include "tunewick/tests/fact_support.hpp"

namespace tunewick::daemon {
namespace {

using fact_support::kId;
using test_support::js;

// One row of the table. The expected song is the exact JSON text, so the order of its members
// counts as well as their values.
struct PublicCase {
  const char* name;
  const char* status;
  const char* song;  // the song document
  const char* expected_song;
  const char* expected_status;
};
// GoogleTest finds this by its name and argument type and prints the case name instead of the raw
// bytes of the struct.
void PrintTo(const PublicCase& c, std::ostream* os) { *os << c.name; }
class PublicForm : public ::testing::TestWithParam<PublicCase> {};

TEST_P(PublicForm, ShowsTitleRatingWorkspaceAndCover) {
  Job job;
  job.id = kId;
  job.status = SongStatus::read(GetParam().status);
  // The title must come from the first line after the "[Verse]" heading. The duration is written
  // 30.50 to show that the number keeps its text and does not become 30.5.
  job.options = js(R"({"lyrics":"[Verse]\nCity lights","duration":30.50})");
  job.song = js(GetParam().song);
  json::Value shown = library::public_form(job);
  EXPECT_EQ(shown.dump(), std::string(R"({"id":")") + kId + R"(","status":")" + GetParam().expected_status +
                              R"(","options":{"lyrics":"[Verse]\nCity lights","duration":30.50},"song":)" +
                              GetParam().expected_song + "}");
}

// A macro and not a constant, because the compiler joins it with the raw strings on both sides,
// which works only between literals.
#define COVER "/api/sessions/0123456789abcdef0123456789abcdef/cover?v="

// An uploaded cover goes before the status: with version 3 the address ends in upload3 for a
// paused and a complete song alike. Otherwise complete and stopped give final, and queued,
// running, pausing and paused give draft. A missing rating or workspace gets its default of 0 or
// "default", while an explicit null stays null. An empty title counts as none, and an unknown
// member such as "extra" is left out.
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
