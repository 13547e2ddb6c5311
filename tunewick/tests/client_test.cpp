// The client object: what it writes as a command's result, how it reads its
// options, and the library read page by page from a scripted service.
#include "tunewick/client/client.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <mutex>

#include "shared/tests/runtime_support.hpp"
#include "tunewick/args.hpp"
#include "tunewick/tests/cli_support.hpp"

namespace tunewick::client {
namespace {

using test_cli::HttpServer;

// Standard output into a file while it lives.
class CapturedOutput {
 public:
  CapturedOutput() : file_((dir_ / "out").string()) {
    std::fflush(stdout);
    saved_ = ::dup(1);
    const int into = ::open(file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(into, 1);
    ::close(into);
  }
  ~CapturedOutput() { restore(); }
  std::string text() {
    restore();
    return test_support::slurp(file_);
  }

 private:
  void restore() {
    if (saved_ < 0) return;
    std::fflush(stdout);
    ::dup2(saved_, 1);
    ::close(saved_);
    saved_ = -1;
  }
  tunewick::testing::TempDir dir_;
  std::string file_;
  int saved_ = -1;
};

// A parsed command line and a client on `address`.
struct Parsed {
  std::unique_ptr<CLI::App> top = args::parser();
  std::optional<Client> client;

  Parsed(std::vector<std::string> line, const std::string& address) {
    std::reverse(line.begin(), line.end());
    top->parse(line);
    const CLI::App* command = top.get();
    while (!command->get_subcommands().empty()) command = command->get_subcommands().front();
    client.emplace(service::Service::from_host(address, true).value(), *command,
                   args::given(*command, "quiet").has_value(), args::given(*command, "json").has_value());
  }
};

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
  Library(int count, int page, bool lie = false)
      : server_([=, this](httplib::Server& s) {
          s.Get("/api/sessions", [=, this](const httplib::Request& q, httplib::Response& r) {
            const int offset = std::stoi(q.get_param_value("offset"));
            {
              std::lock_guard lock(mutex_);
              offsets_.push_back(offset);
            }
            json::Value sessions = json::Value::array();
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
  EXPECT_EQ(five.offsets(), (std::vector<int>{0, 2}));
  EXPECT_EQ(ids(list.client->library(0).value()), "s0 s1 s2 s3 s4");

  Library liar(5, 2, true);
  Parsed again({"list"}, liar.address());
  EXPECT_EQ(again.client->library(0).error().chain_text(), "The service returned an empty page with more=true");
}

}  // namespace
}  // namespace tunewick::client
