#include "shared/error.hpp"

#include <cerrno>

#include <gtest/gtest.h>

namespace tunewick {
namespace {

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

}  // namespace
}  // namespace tunewick
