// The route table's body rules: decided from the path alone, before any
// route is known, and the same for every method of a path.
#include "tunewick/daemon/route_table.hpp"

#include <gtest/gtest.h>

namespace tunewick::daemon::api {
namespace {

// A song path with a well-formed id, 32 lowercase hex digits. Both tables below build on it, and
// the router test spells the same id out again, so the two must change together.
const std::string kSong = "/api/sessions/0123456789abcdef0123456789abcdef";

// A path and the rule object it must select. The rule is held by address because the test checks
// which object is returned, not what it contains.
struct RuleCase {
  std::string name;
  std::string path;
  const BodyRule* rule;
};
void PrintTo(const RuleCase& c, std::ostream* os) { *os << c.path; }

class BodyRuleOfAPath : public ::testing::TestWithParam<RuleCase> {};

// Comparing addresses tells two rules apart even if their contents were equal. It needs body_rule
// to return a reference to the shared rule object; a copy would fail every row.
TEST_P(BodyRuleOfAPath, IsTheTablesLine) { EXPECT_EQ(&body_rule(GetParam().path), GetParam().rule); }

// The cover rule goes by the ending "/cover" alone, so it also holds for an invalid id or a path
// outside the API, but not for "/covers". The upload rule needs the exact path: one trailing slash
// and the JSON rule applies.
INSTANTIATE_TEST_SUITE_P(
    Table, BodyRuleOfAPath,
    ::testing::Values(RuleCase{"Upload", "/api/library/upload", &kUploadBody},
                      RuleCase{"UploadWithATrailingSlash", "/api/library/upload/", &kJsonBody},
                      RuleCase{"Library", "/api/library", &kJsonBody},
                      RuleCase{"SongCover", kSong + "/cover", &kCoverBody},
                      RuleCase{"CoverOfAnInvalidId", "/api/sessions/0123/cover", &kCoverBody},
                      RuleCase{"CoverBelowAnotherAction", kSong + "/events/cover", &kCoverBody},
                      RuleCase{"AddOnCheckEndsInCover", "/api/cover", &kCoverBody},
                      RuleCase{"AddOnSetup", "/api/cover/setup", &kJsonBody},
                      RuleCase{"AnyPathEndingInCover", "/x/cover", &kCoverBody},
                      RuleCase{"CoverAsAPrefix", kSong + "/covers", &kJsonBody},
                      RuleCase{"SongEvents", kSong + "/events", &kJsonBody},
                      RuleCase{"Song", kSong, &kJsonBody},
                      RuleCase{"ThePage", "/", &kJsonBody},
                      RuleCase{"UnknownPath", "/api/nothing", &kJsonBody}),
    [](const auto& info) { return info.param.name; });

struct SongCase {
  std::string name;
  std::string path;
  // When false, the test returns before it looks at the id or the action, so the action in such a
  // row is not compared.
  bool song;           // a song path the table has a line for
  std::string action;  // its action
};
void PrintTo(const SongCase& c, std::ostream* os) { *os << c.path; }

class SongPathOfTheTable : public ::testing::TestWithParam<SongCase> {};

// The router finds a song's line where session_path finds the song, with the
// same id, so the relay and the router agree on what a song path is.
TEST_P(SongPathOfTheTable, AgreesWithTheRouter) {
  const SongCase& c = GetParam();
  const auto song = session_path(c.path);
  const RouteMatch match = find_route(c.path);
  // This has to stop the test on a mismatch, since the lines below dereference song.
  ASSERT_EQ(song.has_value(), c.song);
  // The route is read before the early return, so find_route must give a route for unknown paths
  // too, such as the "/lyrics" row.
  EXPECT_EQ(match.route->path.kind == Pattern::Kind::song, c.song);
  if (!c.song) return;
  EXPECT_EQ(song->id, "0123456789abcdef0123456789abcdef");
  EXPECT_EQ(match.id, song->id);
  EXPECT_EQ(song->action, c.action);
  // The pattern's text is the action without a slash, and is empty for the line of the song
  // itself.
  EXPECT_EQ(match.route->path.text, c.action);
}

// A slash after the id or after an action makes the path no song path, and so does a single run of
// capitals in the id.
INSTANTIATE_TEST_SUITE_P(Table, SongPathOfTheTable,
                         ::testing::Values(SongCase{"TheSong", kSong, true, ""},
                                           SongCase{"AnAction", kSong + "/pcm", true, "pcm"},
                                           SongCase{"TheCover", kSong + "/cover", true, "cover"},
                                           SongCase{"TrailingSlash", kSong + "/", false, ""},
                                           SongCase{"UnknownAction", kSong + "/lyrics", false, ""},
                                           SongCase{"ActionWithASlash", kSong + "/events/", false, ""},
                                           SongCase{"UpperCaseId", "/api/sessions/0123456789ABCDEF0123456789abcdef",
                                                    false, ""},
                                           SongCase{"TheListing", "/api/sessions", false, ""},
                                           SongCase{"NoId", "/api/sessions/", false, ""}),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace tunewick::daemon::api
