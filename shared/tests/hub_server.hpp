// A local stand-in for the two model hub interfaces, on 127.0.0.1.
//
// Repository "org/models" holds two files (with listings in both interfaces'
// forms); other repositories answer with a chosen status or a broken listing.
// File bodies honour "Range: bytes=N-" (the library answers 206). Every request's target and
// Authorization header are recorded.
#pragma once

#include <httplib.h>

#include "shared/tests/http_thread.hpp"

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tunewick::testing {

// One request as it arrived. The target still has its query, so a ModelScope FilePath can be read
// from it; a header the client did not send is recorded as an empty string.
struct Seen {
  std::string target;
  std::string authorization;
  std::string range;
};

class HubServer {
 public:
  // The body of each file, whatever its name. Its 20 bytes agree with the size listed for
  // config.json and weights/a b-c.bin, so a change of length has to reach both listings.
  static constexpr const char* kContent = "0123456789abcdefghij";

  explicit HubServer(const char* host = "127.0.0.1") : host_(host) {
    // One request per connection, so no idle connection holds a worker when the destructor stops
    // the server.
    server_.set_keep_alive_max_count(1);
    // Recorded before the answer is sent, so a client never sees an answer
    // whose request is not recorded yet.
    server_.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response&) {
      // Handlers run on the library's threads while the test thread calls seen().
      std::lock_guard lock(mutex_);
      seen_.push_back({req.target, req.get_header_value("Authorization"), req.get_header_value("Range")});
      return httplib::Server::HandlerResponse::Unhandled;
    });
    // Hugging Face interface.
    server_.Get(R"(/api/models/([^/]+)/([^/]+)/tree/main)", [this](const httplib::Request& req, httplib::Response& res) {
      std::string repo = req.matches[1].str() + "/" + req.matches[2].str();
      if (answer_status(repo, res)) return;
      if (repo == "org/garbage") return res.set_content("{not json", "application/json");
      if (repo == "org/empty") return res.set_content("[]", "application/json");
      // In the lfs entry the outer size 134 is the pointer's and the inner 20 the content's. The
      // last three entries have a short oid, a fractional size and a negative size.
      res.set_content(R"([
        {"type": "directory", "oid": "1111111111111111111111111111111111111111", "path": "weights"},
        {"type": "file", "oid": "2222222222222222222222222222222222222222", "size": 20, "path": "config.json"},
        {"type": "file", "oid": "3333333333333333333333333333333333333333", "size": 134,
         "lfs": {"oid": "4444444444444444444444444444444444444444444444444444444444444444", "size": 20, "pointerSize": 134},
         "path": "weights/a b-c.bin"},
        {"type": "file", "oid": "short", "size": 3, "path": "notes.txt"},
        {"type": "file", "oid": "5555555555555555555555555555555555555555", "size": 1.5, "path": "odd.bin"},
        {"type": "file", "size": -1, "path": "negative.bin"}
      ])",
                      "application/json");
    });
    server_.Get(R"(/([^/]+)/([^/]+)/resolve/main/(.*))", [this](const httplib::Request& req, httplib::Response& res) {
      std::string repo = req.matches[1].str() + "/" + req.matches[2].str();
      if (answer_status(repo, res)) return;
      // With no base set the location is /blob/elsewhere.bin on this same server. With another
      // HubServer's endpoint as base, that server's seen() shows which headers came along.
      if (req.matches[3].str() == "elsewhere.bin") return res.set_redirect(redirect_to_ + "/blob/elsewhere.bin");
      if (req.matches[3].str() == "here.bin") return res.set_redirect("/org/models/resolve/main/config.json");
      serve_content(req, res);
    });
    server_.Get(R"(/blob/(.*))", [this](const httplib::Request& req, httplib::Response& res) { serve_content(req, res); });
    // ModelScope interface.
    server_.Get(R"(/api/v1/models/([^/]+)/([^/]+)/repo/files)", [this](const httplib::Request& req, httplib::Response& res) {
      std::string repo = req.matches[1].str() + "/" + req.matches[2].str();
      if (answer_status(repo, res)) return;
      res.set_content(R"({"Code": 200, "Data": {"Files": [
        {"Type": "tree", "Path": "weights", "Size": 0},
        {"Type": "blob", "Path": "config.json", "Size": 20, "Sha256": "abc"},
        {"Type": "blob", "Path": "weights/a b-c.bin", "Size": 20,
         "Sha256": "4444444444444444444444444444444444444444444444444444444444444444"},
        {"Type": "blob", "Path": "sizeless.bin"}
      ]}})",
                      "application/json");
    });
    // A pattern has to match the whole path, so a request for repo/files does not end here.
    server_.Get(R"(/api/v1/models/([^/]+)/([^/]+)/repo)", [this](const httplib::Request& req, httplib::Response& res) {
      std::string repo = req.matches[1].str() + "/" + req.matches[2].str();
      if (answer_status(repo, res)) return;
      serve_content(req, res);
    });
    // Binding comes before the thread, which listens on the socket bound here, and endpoint()
    // needs the port.
    port_ = server_.bind_to_any_port(host_);
    thread_ = tunewick::test_support::listen_in_thread(server_);
  }
  // The handlers use this object's members, so the thread has to end before they are destroyed.
  ~HubServer() {
    server_.stop();
    thread_.join();
  }

  std::string endpoint() const { return "http://" + host_ + ":" + std::to_string(port_); }
  // Call this before the request that needs it: the handler reads the base without taking the
  // mutex.
  void redirect_to(std::string base) { redirect_to_ = std::move(base); }
  std::vector<Seen> seen() {
    std::lock_guard lock(mutex_);
    return seen_;
  }

 private:
  // Repositories named after a status answer with it.
  static bool answer_status(const std::string& repo, httplib::Response& res) {
    // 0 means no status of its own: "org/models" gives 0, so the route goes on, while "org/gone"
    // gives 404 and true, so the route returns at once.
    int status = repo == "org/locked" ? 401 : repo == "org/forbidden" ? 403 : repo == "org/gone" ? 404
                                           : repo == "org/broken"    ? 500 : 0;
    if (!status) return false;
    res.status = status;
    res.set_content("{\"error\": \"no\"}", "application/json");
    return true;
  }
  // The library answers a range request with 206 and the asked part itself.
  static void serve_content(const httplib::Request&, httplib::Response& res) {
    // For "bytes=15-" the client gets "fghij", the last 5 of the 20 bytes.
    res.set_content(kContent, "application/octet-stream");
  }

  std::string host_;
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::string redirect_to_;
  std::mutex mutex_;
  std::vector<Seen> seen_;
};

}  // namespace tunewick::testing
