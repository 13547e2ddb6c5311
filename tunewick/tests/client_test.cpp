// The client object: what it writes as a command's result, how it reads its
// options, and the library read page by page from a scripted service.
#include "tunewick/client/client.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <mutex>

#include "tunewick/tests/client_support.hpp"

namespace tunewick::client {
namespace {

using test_cli::HttpServer;
using test_client::CapturedOutput;
using test_client::Parsed;

// Runs client commands inside the test process and compares what they print, parse and fetch with
// fixed values. A Parsed pairs a command line with a client on an address. The output and option
// tests give it an address where they start no server, while the paging test points it at a
// scripted HTTP server that notes each offset asked. Reading captured text also ends the capture,
// so it comes after the last write of its scope.
TEST(Emit, OneResultOnStandardOutput) {
  const std::string nowhere = "http://127.0.0.1:9";
  {
    Parsed text({"ps"}, nowhere);
    CapturedOutput out;
    ASSERT_TRUE(text.client->emit(json::Value::object(), ""));
    ASSERT_TRUE(text.client->emit(json::Value::object(), "a line"));
    EXPECT_EQ(out.text(), "a line\n") << "an empty text prints nothing, not even a line feed";
  }
  {
    Parsed json({"ps", "--json", "--quiet"}, nowhere);
    CapturedOutput out;
    json::Value value = json::Value::object();
    value.set("running", false);
    value.set("host", nowhere);
    ASSERT_TRUE(json.client->emit(value, ""));
    EXPECT_EQ(out.text(), "{\n  \"running\": false,\n  \"host\": \"http://127.0.0.1:9\"\n}\n");
  }
}

TEST(Options, ReadBackFromTheParsedCommand) {
  Parsed ps({"ps", "-q"}, "http://127.0.0.1:9");
  EXPECT_TRUE(ps.client->quiet());
  EXPECT_FALSE(ps.client->json());
  EXPECT_FALSE(ps.client->flag("mine")) << "not declared by ps";
  EXPECT_FALSE(ps.client->option("folder"));
  Parsed sheet({"sheetsage2", "/opt/ss"}, "http://127.0.0.1:9");
  EXPECT_EQ(sheet.client->option("folder"), "/opt/ss");
}

// A library of `count` songs served `page` at a time; the offsets asked.
class Library {
 public:
  // With lie set, every reply has an empty sessions list and more=true, whatever the offset.
  Library(int count, int page, bool lie = false)
      : server_([=, this](httplib::Server& s) {
          s.Get("/api/sessions", [=, this](const httplib::Request& q, httplib::Response& r) {
            const int offset = std::stoi(q.get_param_value("offset"));
            {
              // Handlers run on the server's threads while the test may call offsets(), so both
              // take the lock.
              std::lock_guard lock(mutex_);
              offsets_.push_back(offset);
            }
            json::Value sessions = json::Value::array();
            // For count 5 and page 2, offset 2 gives s2 and s3 with more=true (4 < 5), and offset
            // 4 gives s4 alone with more=false (6 < 5 fails).
            for (int i = offset; i < std::min(count, offset + page) && !lie; ++i) sessions.push_back(fmt::format("s{}", i));
            json::Value reply = json::Value::object();
            reply.set("sessions", sessions);
            reply.set("more", lie || offset + page < count);
            r.set_content(reply.dump(), "application/json");
          });
        }) {}
  std::string address() const { return server_.address(); }
  std::vector<int> offsets() {
    std::lock_guard lock(mutex_);
    return offsets_;
  }

 private:
  std::mutex mutex_;
  std::vector<int> offsets_;
  // Declared last so that it is built after the mutex and list its handler uses, and destroyed
  // before them.
  HttpServer server_;
};

std::string ids(const std::vector<json::Value>& songs) {
  std::string out;
  for (const json::Value& song : songs) out += (out.empty() ? "" : " ") + *song.as_string();
  return out;
}

TEST(LibraryPages, AskNoPageBeyondTheLimit) {
  Library five(5, 2);
  Parsed list({"list"}, five.address());
  EXPECT_EQ(ids(list.client->library(3).value()), "s0 s1 s2");
  // The page at offset 2 holds s2 and s3, but a limit of 3 keeps only s2, and offset 4 is not
  // asked although more was true.
  EXPECT_EQ(five.offsets(), (std::vector<int>{0, 2}));
  // A limit of 0 means no limit.
  EXPECT_EQ(ids(list.client->library(0).value()), "s0 s1 s2 s3 s4");

  Library liar(5, 2, true);
  Parsed again({"list"}, liar.address());
  EXPECT_EQ(again.client->library(0).error().chain_text(), "The service returned an empty page with more=true");
}

}  // namespace
}  // namespace tunewick::client
