// A client command run in the test's own process: a command line parsed by
// the program's parser, a Client on a chosen address, and standard output
// caught in a file.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "shared/tests/runtime_support.hpp"
#include "tunewick/client/args.hpp"
#include "tunewick/client/client.hpp"
#include "tunewick/tests/cli_support.hpp"

namespace tunewick::test_client {

using client::Client;

// One of the process's standard streams into a file while it lives.
class CapturedStream {
 public:
  CapturedStream(int fd, std::FILE* stream) : fd_(fd), stream_(stream), file_((dir_ / "captured").string()) {
    std::fflush(stream_);
    saved_ = ::dup(fd_);
    const int into = ::open(file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(into, fd_);
    ::close(into);
  }
  ~CapturedStream() { restore(); }
  CapturedStream(const CapturedStream&) = delete;
  CapturedStream& operator=(const CapturedStream&) = delete;
  std::string text() {
    restore();
    return test_support::slurp(file_);
  }

 private:
  void restore() {
    if (saved_ < 0) return;
    std::fflush(stream_);
    ::dup2(saved_, fd_);
    ::close(saved_);
    saved_ = -1;
  }
  int fd_;
  std::FILE* stream_;
  tunewick::testing::TempDir dir_;
  std::string file_;
  int saved_ = -1;
};

// Standard output into a file while it lives.
class CapturedOutput : public CapturedStream {
 public:
  CapturedOutput() : CapturedStream(1, stdout) {}
};

// Standard error into a file while it lives.
class CapturedError : public CapturedStream {
 public:
  CapturedError() : CapturedStream(2, stderr) {}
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

}  // namespace tunewick::test_client
