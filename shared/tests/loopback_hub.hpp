// A model hub on 127.0.0.1 for download tests, speaking both hub interfaces.
//
// Hugging Face: GET /<owner>/<name>/resolve/<revision>/<path> serves a file,
// /api/models/<owner>/<name>/tree/<revision> the listing. ModelScope:
// GET /api/v1/models/<owner>/<name>/repo?FilePath=<path> serves a file,
// /api/v1/models/<owner>/<name>/repo/files the listing. A file is looked up
// in its repository first, then among the files put for any repository,
// whatever the revision. `publish` puts a repository's files and lists them
// in both forms with their SHA-256; `listing` sets a listing by hand.
//
// Bodies honour "Range: bytes=N-" (the library answers 206). Every request's
// target, Authorization and Range headers are recorded before it is
// answered. With a pace, bodies go out in 64 KiB pieces with that pause
// before each. Unlisted repositories and missing files answer 404, or the
// status of refuse_with.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <httplib.h>

#include "shared/digest.hpp"
#include "shared/tests/http_thread.hpp"

namespace tunewick::testing {

class LoopbackHub {
 public:
  struct File {
    std::string path;
    std::string content;
  };
  struct Seen {
    std::string target;
    std::string authorization;
    std::string range;
  };

  LoopbackHub() {
    server_.set_keep_alive_max_count(1);
    server_.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response&) {
      std::lock_guard lock(mutex_);
      seen_.push_back({req.target, req.get_header_value("Authorization"), req.get_header_value("Range")});
      return httplib::Server::HandlerResponse::Unhandled;
    });
    server_.Get(R"(/api/models/([^/]+)/([^/]+)/tree/(.+))", [this](const httplib::Request& req, httplib::Response& res) {
      list(req.matches[1].str() + "/" + req.matches[2].str(), listings_, res);
    });
    server_.Get(R"(/([^/]+)/([^/]+)/resolve/([^/]+)/(.+))", [this](const httplib::Request& req, httplib::Response& res) {
      serve(req.matches[1].str() + "/" + req.matches[2].str(), req.matches[4].str(), res);
    });
    server_.Get(R"(/api/v1/models/([^/]+)/([^/]+)/repo/files)", [this](const httplib::Request& req, httplib::Response& res) {
      list(req.matches[1].str() + "/" + req.matches[2].str(), modelscope_listings_, res);
    });
    server_.Get(R"(/api/v1/models/([^/]+)/([^/]+)/repo)", [this](const httplib::Request& req, httplib::Response& res) {
      serve(req.matches[1].str() + "/" + req.matches[2].str(), req.get_param_value("FilePath"), res);
    });
    server_.Get("/", [](const httplib::Request&, httplib::Response& res) { res.set_content("hub", "text/plain"); });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = tunewick::test_support::listen_in_thread(server_);
  }
  ~LoopbackHub() {
    server_.stop();
    thread_.join();
  }
  LoopbackHub(const LoopbackHub&) = delete;
  LoopbackHub& operator=(const LoopbackHub&) = delete;

  std::string endpoint() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // A file served for every repository, by its path after the revision.
  void put(const std::string& path, std::string content) { put_in("", path, std::move(content)); }
  // A file of one repository ("owner/name").
  void put_in(const std::string& repository, const std::string& path, std::string content) {
    std::lock_guard lock(mutex_);
    files_[repository + "\n" + path] = std::move(content);
  }
  // The Hugging Face listing of a repository, as given.
  void listing(const std::string& repository, std::string json) {
    std::lock_guard lock(mutex_);
    listings_[repository] = std::move(json);
  }
  // Puts the files into the repository and lists them, in this order, in
  // both interfaces' forms.
  void publish(const std::string& repository, const std::vector<File>& files) {
    std::string hf = "[";
    std::string ms = R"({"Code": 200, "Data": {"Files": [)";
    for (const File& file : files) {
      put_in(repository, file.path, file.content);
      const std::string size = std::to_string(file.content.size());
      const std::string sha = sha256_hex(file.content);
      if (hf.size() > 1) {
        hf += ", ";
        ms += ", ";
      }
      hf += R"({"type": "file", "path": ")" + file.path + R"(", "size": )" + size + R"(, "lfs": {"oid": ")" + sha +
            R"(", "size": )" + size + "}}";
      ms += R"({"Type": "blob", "Path": ")" + file.path + R"(", "Size": )" + size + R"(, "Sha256": ")" + sha + R"("})";
    }
    std::lock_guard lock(mutex_);
    listings_[repository] = hf + "]";
    modelscope_listings_[repository] = ms + "]}}";
  }
  // What unlisted repositories and missing files answer.
  void refuse_with(int status) { status_ = status; }
  void pace(std::chrono::milliseconds pause) { pace_ = pause; }
  // Bytes of bodies sent so far.
  std::uint64_t sent() const { return sent_; }
  std::vector<Seen> seen() {
    std::lock_guard lock(mutex_);
    return seen_;
  }

 private:
  void list(const std::string& repository, const std::map<std::string, std::string>& listings, httplib::Response& res) {
    std::lock_guard lock(mutex_);
    auto found = listings.find(repository);
    if (found == listings.end()) {
      res.status = status_;
      return;
    }
    res.set_content(found->second, "application/json");
  }

  void serve(const std::string& repository, const std::string& path, httplib::Response& res) {
    std::string content;
    {
      std::lock_guard lock(mutex_);
      auto found = files_.find(repository + "\n" + path);
      if (found == files_.end()) found = files_.find("\n" + path);
      if (found == files_.end()) {
        res.status = status_.load();
        return;
      }
      content = found->second;
    }
    // The library cuts a range request's part out of the provider's body
    // and answers 206 itself.
    auto body = std::make_shared<std::string>(std::move(content));
    const auto pace = pace_.load();
    res.set_content_provider(body->size(), "application/octet-stream",
                             [this, body, pace](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                               const std::size_t piece = std::min<std::size_t>(length, 65536);
                               if (pace.count() > 0) std::this_thread::sleep_for(pace);
                               sink.write(body->data() + offset, piece);
                               sent_ += piece;
                               return true;
                             });
  }

  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  std::mutex mutex_;
  std::map<std::string, std::string> files_;  // "<repository>\n<path>"; "" for every repository
  std::map<std::string, std::string> listings_;
  std::map<std::string, std::string> modelscope_listings_;
  std::vector<Seen> seen_;
  std::atomic<int> status_{404};
  std::atomic<std::chrono::milliseconds> pace_{std::chrono::milliseconds(0)};
  std::atomic<std::uint64_t> sent_{0};
};

}  // namespace tunewick::testing
