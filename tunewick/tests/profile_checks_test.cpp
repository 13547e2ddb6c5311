// The benchmark command's checks: report ids before they reach an address,
// the parts of a recipe list, and which failed polls are a lost connection
// (met on real loopback sockets).
#include "tunewick/client/profile_checks.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "shared/tests/ports.hpp"
#include "shared/tests/support.hpp"
#include "tunewick/service/service.hpp"
#include "tunewick/tests/cli_support.hpp"

namespace tunewick::client::profile {
namespace {

using namespace std::chrono_literals;
using test_support::js;

// One table row: the reply as JSON text, the flag that permits the word reference, and the id
// expected back.
struct IdCase {
  std::string name;
  std::string reply;
  bool reference;
  std::string id;  // "" when refused
};

class ServiceId : public ::testing::TestWithParam<IdCase> {};

// A refusal comes back as an error, and value_or turns it into empty text. The table therefore
// tells accepted from refused, but not one reason for refusal from another.
TEST_P(ServiceId, OnlyTheServiceFormReachesAnAddress) {
  auto id = service_report_id(js(GetParam().reply), GetParam().reference);
  EXPECT_EQ(id.value_or(""), GetParam().id);
}

// The two reference rows share one reply and differ only in the flag: true lets the word through,
// false refuses it. The last argument turns each row's name into the test's suffix, so names must
// be unique and use only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Table, ServiceId,
    ::testing::Values(IdCase{"Lowercase", R"({"id":"0123456789abcdef0123456789abcdef"})", false,
                             "0123456789abcdef0123456789abcdef"},
                      IdCase{"UpperCaseIsNotTheServiceForm", R"({"id":"0123456789ABCDEF0123456789abcdef"})", false, ""},
                      IdCase{"AQueryInside", R"({"id":"0123456789abcdef0123456789a&compare=x"})", false, ""},
                      IdCase{"APathInside", R"({"id":"../../api/shutdown"})", false, ""},
                      IdCase{"ReferenceWhereAllowed", R"({"id":"reference"})", true, "reference"},
                      IdCase{"ReferenceElsewhere", R"({"id":"reference"})", false, ""},
                      IdCase{"NotAText", R"({"id":7})", false, ""}),
    [](const auto& info) { return info.param.name; });

// The flag is left out here, so its default applies. The table above drops error texts; this test
// pins the one for an absent key.
TEST(ServiceId, AMissingIdNamesTheSongIdMessage) {
  EXPECT_EQ(service_report_id(js("{}")).error().message(), "Service response has no song ID");
}

TEST(TypedReportId, EitherCaseButExactlyThirtyTwoHexDigits) {
  EXPECT_TRUE(typed_report_id("0123456789ABCDEF0123456789abcdef"));
  // This id has 31 digits, one too few. The next has the right length of 32 but ends in g, which
  // is no hexadecimal digit.
  EXPECT_FALSE(typed_report_id("0123456789abcdef0123456789abcde"));
  EXPECT_FALSE(typed_report_id("0123456789abcdef0123456789abcdeg"));
  EXPECT_FALSE(typed_report_id("latest"));
}

TEST(ListParts, SplitAtEveryCommaTrimmedOfUnicodeSpace) {
  EXPECT_EQ(list_parts(" stream , whole "), (std::vector<std::string>{"stream", "whole"}));
  // Empty parts are kept, both between two commas and after a trailing one. Given such a part,
  // unsigned_part reports its empty-string message.
  EXPECT_EQ(list_parts("01,,03"), (std::vector<std::string>{"01", "", "03"}));
  EXPECT_EQ(list_parts("4,"), (std::vector<std::string>{"4", ""}));
  EXPECT_EQ(list_parts("\u30008\u00a0"), (std::vector<std::string>{"8"}));
}

struct IntegerCase {
  std::string name;
  std::string text;
  std::string result;  // the value, or the parser's message
};

class UnsignedPart : public ::testing::TestWithParam<IntegerCase> {};

TEST_P(UnsignedPart, ValueOrMessage) {
  // Value and message share one expected column, since a parsed number is turned back into text
  // before the comparison.
  auto value = unsigned_part(GetParam().text);
  EXPECT_EQ(value ? std::to_string(*value) : value.error().message(), GetParam().result);
}

// The bounds are those of an unsigned 64-bit integer: 18446744073709551615 is 2^64 - 1 and fits,
// one more overflows. A single leading plus is skipped, a second one counts as an invalid digit.
INSTANTIATE_TEST_SUITE_P(
    Table, UnsignedPart,
    ::testing::Values(IntegerCase{"Plain", "16", "16"}, IntegerCase{"OnePlus", "+8", "8"},
                      IntegerCase{"Minus", "-8", "invalid digit found in string"},
                      IntegerCase{"TwoPluses", "++8", "invalid digit found in string"},
                      IntegerCase{"Empty", "", "cannot parse integer from empty string"},
                      IntegerCase{"Largest", "18446744073709551615", "18446744073709551615"},
                      IntegerCase{"OneAbove", "18446744073709551616", "number too large to fit in target type"},
                      IntegerCase{"Fraction", "4.0", "invalid digit found in string"}),
    [](const auto& info) { return info.param.name; });

// Failures of real requests: only a connection that is gone counts as lost.
TEST(ConnectionInterrupted, RefusedAndClosedAreLostButStatusAndTimeOutAreNot) {
  const std::uint16_t closed = test_support::free_port();
  auto nothing = service::Service::from_host(fmt::format("http://127.0.0.1:{}", closed), true).value();
  auto refused = nothing.call("GET", "/api/profile?compact=1");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(connection_interrupted(refused.error()));
  // Context is added to a copy of the same error. The classification has to survive this wrapping,
  // because callers may see the error only after text was put in front of it.
  EXPECT_TRUE(connection_interrupted(Error(refused.error()).context("Lost the connection")));

  test_cli::HttpServer server([](httplib::Server& s) {
    s.Get("/missing", [](const httplib::Request&, httplib::Response& r) { r.status = 404; });
    s.Get("/slow", [](const httplib::Request&, httplib::Response& r) {
      // The handler sleeps 1500 ms while the request below waits 200 ms, so the client gives up
      // long before the reply is written.
      std::this_thread::sleep_for(1500ms);
      r.set_content("{}", "application/json");
    });
  });
  auto service = service::Service::from_host(server.address(), true).value();
  // A 404 is still a reply, which proves that the connection worked.
  auto missing = service.call("GET", "/missing");
  ASSERT_FALSE(missing);
  EXPECT_FALSE(connection_interrupted(missing.error()));
  auto slow = service.response("GET", "/slow", std::nullopt, 200ms);
  ASSERT_FALSE(slow);
  EXPECT_FALSE(connection_interrupted(slow.error()));
  // An error built from text alone has no failed connection behind it, so it does not count as
  // lost.
  EXPECT_FALSE(connection_interrupted(Error("The service returned invalid JSON")));
}

// A listener that accepts and closes at once: the request meets the end of
// the connection before any reply.
TEST(ConnectionInterrupted, AConnectionClosedBeforeTheReplyIsLost) {
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port is still zero from the initialiser, so the kernel picks a free one. getsockname then
  // writes the real port back into the same struct, where the service address below reads it.
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  // getsockname reads this as the size of the buffer and overwrites it with the size used, so it
  // must be set before the call.
  socklen_t size = sizeof at;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&at), &size);
  // The thread serves exactly one connection. It reads the request before closing, since a close
  // with unread bytes can reach the client as a reset instead of a plain end.
  std::thread closer([listener] {
    const int peer = ::accept(listener, nullptr, nullptr);
    char buffer[1024];
    (void)::recv(peer, buffer, sizeof buffer, 0);
    ::close(peer);
  });
  auto service = service::Service::from_host(fmt::format("http://127.0.0.1:{}", ntohs(at.sin_port)), true).value();
  auto closed = service.call("GET", "/api/profile?compact=1");
  // The join comes before the assertion because a failed ASSERT returns from the test, and
  // destroying a thread that is still joinable terminates the program. It also ensures that accept
  // is finished with the listener before that is closed.
  closer.join();
  ::close(listener);
  ASSERT_FALSE(closed);
  EXPECT_TRUE(connection_interrupted(closed.error())) << closed.error().chain_text();
}

}  // namespace
}  // namespace tunewick::client::profile
