/*
 * Feeds request heads to check() and compares the outcome with the refusal written in each row,
 * where a null refusal means the request passes. The rows sit in two tables that share one test
 * body: Hosts varies the Host header and the target under GET without an Origin, and Origins
 * varies the method and the Origin header. Both are judged against the same allowed list, parsed
 * once before the tests run. A plain test at the end checks the parser of that list by itself.
 */
#include "tunewick/daemon/guard.hpp"

#include <gtest/gtest.h>

namespace tunewick::daemon::guard {
namespace {

// Rows fill the fields by position, so a new field belongs at the end with a default, or the
// existing rows change meaning. The two vectors hold one entry per header sent: an empty vector is
// an absent header, while a vector holding an empty text is a header sent without a value.
struct GuardCase {
  const char* name;
  const char* method;
  std::vector<std::string_view> host;
  std::vector<std::string_view> origin;
  const char* refusal;  // nullptr: passes
  // A relative target names no host, so rows that leave it out are decided by their headers alone.
  const char* target = "/api/sessions";
};

// GoogleTest finds this by argument-dependent lookup and prints the row's name; without it a
// failure would show the raw bytes of the struct.
void PrintTo(const GuardCase& c, std::ostream* os) { *os << c.name; }

// The rows lean on how this text is parsed: "Studio" must match "studio:80", "box" must match
// "BOX", and the blank entry between the commas must not turn ":80", a host with an empty name,
// into an allowed one.
const std::vector<std::string> kAllowed = parse_allowed_hosts("  Studio , ,box,[fd00::1]");

class GuardTest : public ::testing::TestWithParam<GuardCase> {};

TEST_P(GuardTest, Decides) {
  const GuardCase& c = GetParam();
  RequestHead head{c.method, c.target, c.host, c.origin};
  auto refusal = check(head, kAllowed);
  if (!c.refusal) {
    // The streamed part is evaluated only when the expectation fails, that is when there is a
    // refusal to read the message from.
    EXPECT_FALSE(refusal) << refusal->message;
  } else {
    // This has to stop the test, because the next two checks read through the refusal.
    ASSERT_TRUE(refusal);
    EXPECT_EQ(refusal->status, 403);
    EXPECT_EQ(refusal->message, c.refusal);
  }
}

// The wording tells the grounds apart, since the status is 403 for them all. This one covers a
// host that is absent, blank or holds control or non-ASCII bytes.
constexpr const char* kNoHost = "Host header required";
constexpr const char* kForeign = "Host not allowed";
constexpr const char* kCross = "Cross-origin request refused";

INSTANTIATE_TEST_SUITE_P(
    Hosts, GuardTest,
    ::testing::Values(GuardCase{"localhost_port", "GET", {"localhost:23765"}, {}, nullptr},
                      GuardCase{"localhost_upper", "GET", {"LOCALHOST"}, {}, nullptr},
                      GuardCase{"loopback_v4", "GET", {"127.0.0.1:23765"}, {}, nullptr},
                      GuardCase{"loopback_v4_range", "GET", {"127.9.8.7"}, {}, nullptr},
                      GuardCase{"loopback_v6", "GET", {"[::1]:23765"}, {}, nullptr},
                      GuardCase{"loopback_v6_bare", "GET", {"[::1]"}, {}, nullptr},
                      GuardCase{"padded", "GET", {"  localhost:1 \t"}, {}, nullptr},
                      GuardCase{"trailing_dot", "GET", {"localhost."}, {}, kForeign},
                      GuardCase{"any_address", "GET", {"0.0.0.0:23765"}, {}, kForeign},
                      GuardCase{"lan", "GET", {"192.168.1.5:23765"}, {}, kForeign},
                      GuardCase{"rebinding_name", "GET", {"attacker.example:23765"}, {}, kForeign},
                      GuardCase{"localhost_suffix", "GET", {"localhost.attacker.example"}, {}, kForeign},
                      GuardCase{"localhost_prefix", "GET", {"mylocalhost"}, {}, kForeign},
                      GuardCase{"short_v4", "GET", {"127.1"}, {}, kForeign},
                      GuardCase{"mapped_v4", "GET", {"[::ffff:127.0.0.1]:80"}, {}, kForeign},
                      GuardCase{"unclosed_bracket", "GET", {"[::1"}, {}, nullptr},
                      GuardCase{"listed", "GET", {"studio:80"}, {}, nullptr},
                      GuardCase{"listed_case", "GET", {"BOX"}, {}, nullptr},
                      GuardCase{"listed_v6", "GET", {"[FD00::1]:8080"}, {}, nullptr},
                      GuardCase{"empty_entry_not_a_host", "GET", {":80"}, {}, kForeign},
                      GuardCase{"no_host_relative", "GET", {}, {}, kNoHost},
                      GuardCase{"no_host_absolute", "GET", {}, {}, nullptr, "http://127.0.0.1:23765/api/info"},
                      GuardCase{"no_host_absolute_foreign", "GET", {}, {}, kForeign, "http://evil.example/api/info"},
                      GuardCase{"no_host_absolute_empty", "GET", {}, {}, kNoHost, "http:///api/info"},
                      GuardCase{"no_host_query_holding_an_address", "GET", {}, {}, kNoHost,
                                "/api/info?next=http://127.0.0.1/"},
                      GuardCase{"absolute_beside_host", "GET", {"localhost:1"}, {}, nullptr, "http://127.0.0.1:1/api/info"},
                      GuardCase{"absolute_foreign_beside_host", "GET", {"localhost:1"}, {}, kForeign,
                                "https://evil.example:1/api/info"},
                      GuardCase{"absolute_empty_beside_host", "GET", {"localhost:1"}, {}, kForeign, "http://?x"},
                      GuardCase{"absolute_with_user_beside_host", "GET", {"localhost:1"}, {}, kForeign,
                                "http://127.0.0.1@evil.example/"},
                      GuardCase{"host_foreign_beside_absolute", "GET", {"evil.example"}, {}, kForeign,
                                "http://localhost/api/info"},
                      GuardCase{"query_holding_a_foreign_address", "GET", {"localhost:1"}, {}, nullptr,
                                "/api/info?next=http://evil.example/"},
                      GuardCase{"spaces_only", "GET", {"   "}, {}, kNoHost},
                      GuardCase{"empty", "GET", {""}, {}, kNoHost},
                      GuardCase{"control_byte", "GET", {"localhost\x01"}, {}, kNoHost},
                      GuardCase{"non_ascii", "GET", {"localhost\xC3\xA9"}, {}, kNoHost},
                      GuardCase{"two_hosts", "GET", {"localhost", "evil.example"}, {}, kForeign}),
    [](const auto& info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(
    Origins, GuardTest,
    ::testing::Values(GuardCase{"own_origin", "POST", {"localhost:23765"}, {"http://localhost:23765"}, nullptr},
                      GuardCase{"own_origin_slash", "POST", {"localhost:23765"}, {"http://localhost:23765/"}, nullptr},
                      GuardCase{"own_origin_https", "POST", {"localhost:23765"}, {"https://LOCALHOST:23765"}, nullptr},
                      GuardCase{"scheme_upper", "POST", {"localhost:23765"}, {"HTTP://localhost:23765"}, kCross},
                      GuardCase{"other_loopback_name", "POST", {"localhost:23765"}, {"http://127.0.0.1:23765"}, kCross},
                      GuardCase{"other_port", "POST", {"localhost:23765"}, {"http://localhost:9"}, kCross},
                      GuardCase{"null", "POST", {"localhost:23765"}, {"null"}, kCross},
                      GuardCase{"foreign", "POST", {"localhost:23765"}, {"https://evil.example"}, kCross},
                      GuardCase{"foreign_get", "GET", {"localhost:23765"}, {"https://evil.example"}, nullptr},
                      GuardCase{"foreign_head", "HEAD", {"localhost:23765"}, {"https://evil.example"}, nullptr},
                      GuardCase{"foreign_options", "OPTIONS", {"localhost:23765"}, {"https://evil.example"}, nullptr},
                      GuardCase{"foreign_delete", "DELETE", {"localhost:23765"}, {"https://evil.example"}, kCross},
                      GuardCase{"no_origin", "POST", {"localhost:23765"}, {}, nullptr},
                      GuardCase{"desktop_scheme", "POST", {"127.0.0.1:23765"}, {"app://ui"}, nullptr},
                      GuardCase{"desktop_host_name_http", "POST", {"127.0.0.1:23765"}, {"http://ui.localhost"}, kCross},
                      GuardCase{"desktop_host_name_https", "POST", {"127.0.0.1:23765"}, {"https://ui.localhost"}, kCross},
                      GuardCase{"desktop_case", "POST", {"127.0.0.1:23765"}, {"APP://ui"}, kCross},
                      GuardCase{"empty_origin", "POST", {"localhost:23765"}, {""}, kCross},
                      GuardCase{"two_origins", "POST", {"localhost:23765"}, {"http://localhost:23765", "https://evil.example"}, kCross},
                      GuardCase{"foreign_host_first", "POST", {"evil.example"}, {"http://evil.example"}, kForeign}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(AllowedHosts, AreTrimmedLoweredAndEmptyEntriesDropped) {
  // Of the four parts between the commas two are blank and vanish; the others keep their order.
  EXPECT_EQ(parse_allowed_hosts(" Studio ,, box ,"), (std::vector<std::string>{"studio", "box"}));
  EXPECT_TRUE(parse_allowed_hosts("").empty());
}

}  // namespace
}  // namespace tunewick::daemon::guard
