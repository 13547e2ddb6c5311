// The parts the front end makes of a request target: the authority the
// guard checks, the path the router looks up and the query a route reads.
#include "tunewick/daemon/request.hpp"

#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace tunewick::daemon::api {
namespace {

struct TargetCase {
  const char* name;
  const char* target;                     // as sent
  std::optional<std::string> authority;   // none: not an absolute target
  std::string origin_form;                // what a route sees as its target
  std::string path;
};

void PrintTo(const TargetCase& c, std::ostream* os) { *os << c.name; }

class RequestTargets : public ::testing::TestWithParam<TargetCase> {};

TEST_P(RequestTargets, AreSplitIntoTheirParts) {
  const TargetCase& c = GetParam();
  const auto authority = target_authority(c.target);
  // The authority is dereferenced only when present, and copied into a std::string so that both
  // sides of the comparison have one type.
  EXPECT_EQ(authority ? std::optional<std::string>(*authority) : std::nullopt, c.authority);
  EXPECT_EQ(origin_form(c.target), c.origin_form);
  EXPECT_EQ(target_path(origin_form(c.target)), c.path);
}

// An address inside a query does not make a target absolute, and neither does a scheme that starts
// with a digit or lacks the two slashes. Such targets keep their text as origin form.
INSTANTIATE_TEST_SUITE_P(
    Forms, RequestTargets,
    ::testing::Values(
        TargetCase{"path", "/api/info", std::nullopt, "/api/info", "/api/info"},
        TargetCase{"path_and_query", "/api/x?since=1", std::nullopt, "/api/x?since=1", "/api/x"},
        TargetCase{"empty", "", std::nullopt, "", "/"},
        TargetCase{"query_only", "?x=1", std::nullopt, "?x=1", "/"},
        TargetCase{"query_holding_an_address", "/api/x?next=http://evil.example/", std::nullopt,
                   "/api/x?next=http://evil.example/", "/api/x"},
        TargetCase{"asterisk", "*", std::nullopt, "*", "*"},
        TargetCase{"absolute", "http://127.0.0.1:23765/api/info?x=1", "127.0.0.1:23765", "/api/info?x=1",
                   "/api/info"},
        TargetCase{"absolute_scheme_in_capitals", "HTTPS://localhost/api/info", "localhost", "/api/info", "/api/info"},
        TargetCase{"absolute_without_path", "http://localhost:1", "localhost:1", "/", "/"},
        TargetCase{"absolute_query_without_path", "http://localhost?x=1", "localhost", "/?x=1", "/"},
        TargetCase{"absolute_empty_authority", "http:///api/info", "", "/api/info", "/api/info"},
        TargetCase{"absolute_ipv6", "http://[::1]:80/a", "[::1]:80", "/a", "/a"},
        TargetCase{"not_a_scheme", "1http://localhost/a", std::nullopt, "1http://localhost/a", "1http://localhost/a"},
        TargetCase{"scheme_without_slashes", "http:localhost/a", std::nullopt, "http:localhost/a", "http:localhost/a"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(RequestQuery, IsFormDecodedAndTheLastOfARepeatedNameWins) {
  // The second since replaces the first, giving "7". Names are decoded as well, so %41 becomes
  // "A", while %zz is not valid hex and stays as written. The empty piece between the two
  // ampersands adds no entry, and flag without an equals sign gets an empty value.
  const auto query = decode_query("/api/x?since=1&since=7&q=a+b%21&&flag&empty=&%41=%zz");
  EXPECT_EQ(query, (std::map<std::string, std::string>{
                       {"since", "7"}, {"q", "a b!"}, {"flag", ""}, {"empty", ""}, {"A", "%zz"}}));
  EXPECT_TRUE(decode_query("/api/x").empty());
  EXPECT_TRUE(decode_query("/api/x?").empty());
}

}  // namespace
}  // namespace tunewick::daemon::api
