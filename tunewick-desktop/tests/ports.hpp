// Loopback ports for the desktop's tests: a port that takes connections and
// never answers, a free port, and a program answering the service's
// identity and state routes with fixed replies.
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include <httplib.h>

#include "shared/tests/http_thread.hpp"
#include "shared/tests/ports.hpp"

namespace tunewick_desktop::test_ports {

using tunewick::test_support::free_port;
using tunewick::test_support::Silent;

// A loopback program answering /api/identity and /api/info with fixed
// replies; everything else is 404.
class Program {
 public:
  Program(int identity_status, std::string identity, int info_status, std::string info) {
    server_.set_socket_options([](socket_t s) {
      int yes = 1;
      ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });
    server_.set_keep_alive_timeout(1);
    server_.Get("/api/identity", [=](const httplib::Request&, httplib::Response& res) {
      res.status = identity_status;
      res.set_content(identity, "application/json");
    });
    server_.Get("/api/info", [=](const httplib::Request&, httplib::Response& res) {
      res.status = info_status;
      res.set_content(info, "application/json");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = tunewick::test_support::listen_in_thread(server_);
  }
  // This service, reporting the given state document.
  static std::unique_ptr<Program> service(const std::string& info) {
    return std::make_unique<Program>(200, R"({"service":"tunewick","version":"0.3.2"})", 200, info);
  }
  // Another program: 404 for everything.
  static std::unique_ptr<Program> foreign() {
    return std::make_unique<Program>(404, "<html>not here</html>", 404, "<html>not here</html>");
  }
  ~Program() {
    server_.stop();
    thread_.join();
  }
  std::uint16_t port() const { return static_cast<std::uint16_t>(port_); }

 private:
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
};

}  // namespace tunewick_desktop::test_ports
