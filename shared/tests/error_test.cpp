/*
 * Checks that an Error keeps what callers decide on while layers of context are put around it. The
 * newest context becomes the message and the head of the chain, and the first cause stays at its
 * end. Kind, errno and typed detail are read through those layers, and a successful Result passes
 * through with_context with its value unchanged.
 */
#include "shared/error.hpp"

#include <cerrno>

#include <gtest/gtest.h>

namespace tunewick {
namespace {

// A detail type of the test's own; find looks it up by type and gives null when the error carries
// none.
struct Refused : ErrorDetail {
  int status = 0;
};

Result<int> inner() { return fail("No such file"); }
Result<int> middle() { return with_context(inner(), "Reading settings.json"); }

TEST(Error, ContextIsAddedOutermostFirst) {
  auto r = with_context(middle(), "Starting the service");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Starting the service");
  EXPECT_EQ(r.error().chain(), (std::vector<std::string>{"Starting the service", "Reading settings.json", "No such file"}));
  EXPECT_EQ(r.error().chain_text(), "Starting the service: Reading settings.json: No such file");
  EXPECT_TRUE(with_context(Result<int>(5), "unused").value() == 5);
}

TEST(Error, TypedDetailsSurviveContext) {
  Refused refused;
  refused.status = 403;
  Error e = Error::typed(refused, "The hub refused the request");
  e.context("Listing files");
  ASSERT_NE(e.find<Refused>(), nullptr);
  EXPECT_EQ(e.find<Refused>()->status, 403);
  EXPECT_EQ(Error("plain").find<Refused>(), nullptr);
}

TEST(Error, SystemErrorsUseTheSystemsWords) { EXPECT_EQ(Error::system(ENOENT).message(), "No such file or directory"); }

// A caller several layers up still sees what the failure was, whatever
// context came in between.
TEST(Error, KindAndErrnoSurviveContext) {
  Error missing = Error::system(ENOENT);
  missing.context("Cannot read /songs/events.jsonl").context("Reading the score");
  EXPECT_EQ(missing.system_code(), ENOENT);
  EXPECT_EQ(missing.kind(), ErrorKind::none);

  Error refused = Error::of(ErrorKind::not_ready, "The models are warming up").context("Making the song");
  EXPECT_EQ(refused.kind(), ErrorKind::not_ready);
  EXPECT_EQ(refused.system_code(), 0);
  EXPECT_EQ(refused.message(), "Making the song");

  // Detail, kind and context are added in one chain, and none of them may push out another.
  Error typed = Error::typed(Refused{}, "No song 1").with_kind(ErrorKind::not_found).context("Reading");
  EXPECT_EQ(typed.kind(), ErrorKind::not_found);
  EXPECT_NE(typed.find<Refused>(), nullptr);
  EXPECT_EQ(Error("plain").kind(), ErrorKind::none);
  EXPECT_EQ(Error("plain").system_code(), 0);
}

}  // namespace
}  // namespace tunewick
