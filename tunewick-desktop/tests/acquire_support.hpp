// Fixtures of the acquisition tests: a user's home with a program installed
// by a system package beside it (its resources describing an engine made at
// test time), gzip data, and loopback hosts: a hub serving files at any
// revision with Range support, request records and an optional pace, and an
// HTTPS file host with a certificate made for the test.
#pragma once

#include <archive.h>
#include <archive_entry.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>

#include "shared/audio_install.hpp"
#include "shared/digest.hpp"
#include "shared/tests/runtime_support.hpp"

namespace tunewick_desktop::test_acquire {

namespace fs = std::filesystem;
using tunewick::testing::read_file;
using tunewick::testing::ScopedEnv;
using tunewick::testing::TempDir;
using tunewick::testing::write_file;

// `bytes` as a gzip stream.
inline std::string gzip(const std::string& bytes) {
  archive* writer = archive_write_new();
  archive_write_add_filter_gzip(writer);
  archive_write_set_format_raw(writer);
  std::vector<char> buffer(bytes.size() + 4096);
  std::size_t used = 0;
  archive_write_open_memory(writer, buffer.data(), buffer.size(), &used);
  archive_entry* entry = archive_entry_new();
  archive_entry_set_filetype(entry, AE_IFREG);
  archive_entry_set_size(entry, static_cast<la_int64_t>(bytes.size()));
  archive_write_header(writer, entry);
  archive_write_data(writer, bytes.data(), bytes.size());
  archive_entry_free(entry);
  archive_write_close(writer);
  archive_write_free(writer);
  return std::string(buffer.data(), used);
}

// An engine manifest of the pinned build.
inline std::string manifest(const std::string& families, const std::string& backend = "cuda",
                            const std::string& revision = "97ec89001d49") {
  return "{\"revision\": \"" + revision + "\", \"backend\": \"" + backend + "\", \"families\": \"" + families + "\"}";
}

// A home, an installed program and its packaged resources.
struct EngineWorld {
  TempDir dir;
  std::string server = "#!/bin/sh\necho audio.cpp server\n";

  tunewick::audio_install::Host host() const { return {dir / "pkg/usr/bin/tunewick-desktop", dir / "home"}; }
  // The same user with a program that carries no resources.
  tunewick::audio_install::Host bare() const { return {dir / "opt/tunewick-desktop", dir / "home"}; }
  fs::path resources() const { return dir / "pkg/usr/bin/../lib/Tunewick/audiocpp"; }
  fs::path engine() const { return dir / "home/.local/share/tunewick/audiocpp"; }
  fs::path target() const { return engine() / "97ec89001d49"; }
  fs::path models() const { return dir / "models"; }

  // Writes the resources (manifest, licences, specifications) and the
  // compressed engine; the entry names `url` or the bundled engine.
  tunewick::audio_install::Asset describe(const std::string& families = "tunewick,supertonic",
                                          std::map<std::string, std::string> specs = {},
                                          std::string url = "bundled:engine.gz") {
    write_file(resources() / "build.json", manifest(families));
    write_file(resources() / "LICENSE.audio.cpp", "licence");
    write_file(resources() / "NOTICES.audio.cpp", "notices");
    fs::create_directories(resources() / "model_specs");
    write_file(resources() / "model_specs/readme.txt", "not a specification");
    for (const auto& [family, text] : specs) write_file(resources() / "model_specs" / (family + ".json"), text);
    const std::string packed = gzip(server);
    write_file(resources() / "engine.gz", packed);
    tunewick::audio_install::Asset asset;
    asset.url = url;
    asset.sha256 = tunewick::sha256_hex(server);
    asset.size = packed.size();
    asset.binary_size = server.size();
    write_entry(asset);
    auto read = tunewick::audio_install::asset(host());
    return read && *read ? **read : asset;
  }
  void write_entry(const tunewick::audio_install::Asset& asset) {
    write_file(resources() / "download.json", "{\"url\": \"" + asset.url + "\", \"sha256\": \"" + asset.sha256 +
                                                 "\", \"size\": " + std::to_string(asset.size) +
                                                 ", \"binary_size\": " + std::to_string(asset.binary_size) + "}");
  }
};

// An HF listing entry with its SHA-256.
inline std::string listed(const std::string& path, std::uint64_t size, const std::string& sha256) {
  return "{\"type\": \"file\", \"path\": \"" + path + "\", \"size\": " + std::to_string(size) +
         ", \"lfs\": {\"oid\": \"" + sha256 + "\", \"size\": " + std::to_string(size) + "}}";
}

// A hub on 127.0.0.1: GET /<owner>/<name>/resolve/<anything>/<path> serves
// the file put under <path> (whatever the revision), listings come from
// /api/models/<owner>/<name>/tree/<revision>. Every request's target and
// Authorization header are recorded. With a pace, bodies go out in 64 KiB
// pieces with that pause between them.
class Hub {
 public:
  Hub() {
    server_.set_keep_alive_max_count(1);
    server_.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response&) {
      std::lock_guard lock(mutex_);
      seen_.push_back({req.target, req.get_header_value("Authorization"), req.get_header_value("Range")});
      return httplib::Server::HandlerResponse::Unhandled;
    });
    server_.Get(R"(/api/models/([^/]+)/([^/]+)/tree/(.+))", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mutex_);
      auto found = listings_.find(req.matches[1].str() + "/" + req.matches[2].str());
      if (found == listings_.end()) {
        res.status = status_;
        return;
      }
      res.set_content(found->second, "application/json");
    });
    server_.Get(R"(/([^/]+)/([^/]+)/resolve/([^/]+)/(.+))", [this](const httplib::Request& req, httplib::Response& res) {
      serve(req, res);
    });
    server_.Get("/", [](const httplib::Request&, httplib::Response& res) { res.set_content("hub", "text/plain"); });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // A stop() that comes before the loop runs would be lost, and the join
    // in the destructor would wait for ever.
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~Hub() {
    server_.stop();
    thread_.join();
  }

  std::string endpoint() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // Files are served by their path after the revision (decoded).
  void put(const std::string& path, std::string content) {
    std::lock_guard lock(mutex_);
    files_[path] = std::move(content);
  }
  void listing(const std::string& repository, std::string json) {
    std::lock_guard lock(mutex_);
    listings_[repository] = std::move(json);
  }
  // What unlisted repositories and missing files answer.
  void refuse_with(int status) { status_ = status; }
  void pace(std::chrono::milliseconds pause) { pace_ = pause; }
  // Bytes sent so far of bodies.
  std::uint64_t sent() const { return sent_; }

  struct Seen {
    std::string target;
    std::string authorization;
    std::string range;
  };
  std::vector<Seen> seen() {
    std::lock_guard lock(mutex_);
    return seen_;
  }

 private:
  void serve(const httplib::Request& req, httplib::Response& res) {
    std::string content;
    {
      std::lock_guard lock(mutex_);
      auto found = files_.find(req.matches[4].str());
      if (found == files_.end()) {
        res.status = status_.load();
        return;
      }
      content = found->second;
    }
    // The library cuts a range request's part out of the provider's body
    // and answers 206 itself.
    auto body = std::make_shared<std::string>(std::move(content));
    auto pace = pace_.load();
    res.set_content_provider(body->size(), "application/octet-stream",
                             [this, body, pace](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                               std::size_t piece = std::min<std::size_t>(length, 65536);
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
  std::map<std::string, std::string> files_;
  std::map<std::string, std::string> listings_;
  std::vector<Seen> seen_;
  std::atomic<int> status_{404};
  std::atomic<std::chrono::milliseconds> pace_{std::chrono::milliseconds(0)};
  std::atomic<std::uint64_t> sent_{0};
};

// An HTTPS host on 127.0.0.1 serving one body at /engine.gz with a chosen
// status, its certificate (for "127.0.0.1") made by the openssl program.
class TlsHost {
 public:
  explicit TlsHost(const fs::path& folder) : folder_(folder) {
    const std::string command = "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1"
                                " -addext subjectAltName=IP:127.0.0.1 -keyout '" +
                                (folder / "key.pem").string() + "' -out '" + (folder / "cert.pem").string() +
                                "' >/dev/null 2>&1";
    ok_ = std::system(command.c_str()) == 0;
    server_ = std::make_unique<httplib::SSLServer>((folder / "cert.pem").c_str(), (folder / "key.pem").c_str());
    server_->Get("/engine.gz", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mutex_);
      encodings_.push_back(req.get_header_value("Accept-Encoding"));
      res.status = status_;
      res.set_content(body_, "application/octet-stream");
    });
    port_ = server_->bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    while (port_ > 0 && !server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~TlsHost() {
    server_->stop();
    thread_.join();
  }
  bool ok() const { return ok_ && port_ > 0; }
  std::string url() const { return "https://127.0.0.1:" + std::to_string(port_) + "/engine.gz"; }
  fs::path certificate() const { return folder_ / "cert.pem"; }
  void answer(int status, std::string body) {
    std::lock_guard lock(mutex_);
    status_ = status;
    body_ = std::move(body);
  }
  std::vector<std::string> encodings() {
    std::lock_guard lock(mutex_);
    return encodings_;
  }

 private:
  fs::path folder_;
  bool ok_ = false;
  std::unique_ptr<httplib::SSLServer> server_;
  std::thread thread_;
  int port_ = 0;
  std::mutex mutex_;
  int status_ = 200;
  std::string body_;
  std::vector<std::string> encodings_;
};

}  // namespace tunewick_desktop::test_acquire
