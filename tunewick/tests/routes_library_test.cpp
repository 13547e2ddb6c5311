// The library routes' reading of what a client sends: the name an uploaded
// recording is stored under.
#include "tunewick/daemon/routes_library.hpp"

#include <optional>
#include <ostream>
#include <string>

#include <gtest/gtest.h>

namespace tunewick::daemon::api {
namespace {

// One row pairs a header value with what upload_name must make of it. A nullopt header reaches
// upload_name as a null pointer, which keeps an absent header apart from an empty one.
struct NameCase {
  std::string name;
  std::optional<std::string> header;
  std::string expected;  // the name, or the error
  bool ok;
};
// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// NameCase.
void PrintTo(const NameCase& c, std::ostream* os) { *os << c.name; }
class UploadName : public ::testing::TestWithParam<NameCase> {};

TEST_P(UploadName, IsABareName) {
  const NameCase& c = GetParam();
  auto got = upload_name(c.header ? &*c.header : nullptr);
  ASSERT_EQ(got.has_value(), c.ok) << (got ? *got : got.error().message());
  EXPECT_EQ(got ? *got : got.error().message(), c.expected);
}

// Decoding comes before the folder is dropped: "..%2F..%2Fetc%2Fpasswd" becomes "../../etc/passwd"
// and leaves "passwd". Raw non-ASCII bytes fall back to "song", while the same bytes
// percent-encoded are kept. "songs/" has nothing after its last slash, which is an error and not a
// case for the fallback.
INSTANTIATE_TEST_SUITE_P(Table, UploadName,
                         ::testing::Values(NameCase{"Absent", std::nullopt, "song", true},
                                           NameCase{"Empty", "", "song", true},
                                           NameCase{"NotVisibleAscii", "caf\xc3\xa9.wav", "song", true},
                                           NameCase{"PercentEncoded", "caf%C3%A9.wav", "caf\xc3\xa9.wav", true},
                                           NameCase{"FolderDropped", "..%2F..%2Fetc%2Fpasswd", "passwd", true},
                                           NameCase{"DotDot", "%2E%2E", "Missing filename", false},
                                           NameCase{"Dot", ".", "Missing filename", false},
                                           NameCase{"TrailingSlash", "songs/", "Missing filename", false},
                                           NameCase{"Nul", "a%00.wav", "Invalid filename", false},
                                           NameCase{"BadUtf8", "%FF.wav", "invalid utf-8 sequence", false}),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace tunewick::daemon::api
