// Fixtures of the acquisition tests: a user's home with a program installed
// by a system package beside it (its resources describing an engine made at
// test time), gzip data, and loopback hosts: the shared tests' hub, and an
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
#include "shared/command.hpp"
#include "shared/digest.hpp"
#include "shared/tests/http_thread.hpp"
#include "shared/tests/loopback_hub.hpp"
#include "shared/tests/runtime_support.hpp"
#include "shared/tests/small_disk.hpp"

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

  // Writes the resources (manifest, licences, model specs) and the
  // compressed engine; the entry names `url` or the bundled engine.
  tunewick::audio_install::Asset describe(const std::string& families = "tunewick,supertonic",
                                          std::map<std::string, std::string> specs = {},
                                          std::string url = "bundled:engine.gz") {
    write_file(resources() / "build.json", manifest(families));
    write_file(resources() / "LICENSE.audio.cpp", "licence");
    write_file(resources() / "NOTICES.audio.cpp", "notices");
    fs::create_directories(resources() / "model_specs");
    write_file(resources() / "model_specs/readme.txt", "not a model spec");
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

// A tmpfs at `at` that reads as a read-only file system once `seal` is
// called (what a read-only mount or a read-only medium is); root only.
class ReadOnlyDisk : public tunewick::testing::SmallDisk {
 public:
  explicit ReadOnlyDisk(const fs::path& at, std::string_view size = "1m") : SmallDisk(at, size), at_(at) {}
  bool seal() const {
    tunewick::runtime::Command command;
    command.program = "/usr/bin/mount";
    command.arg("-o").arg("remount,ro").arg(at_.string());
    return mounted() && tunewick::runtime::run(command, [](const std::string&) {}).has_value();
  }

 private:
  fs::path at_;
};

// An HF listing entry with its SHA-256.
inline std::string listed(const std::string& path, std::uint64_t size, const std::string& sha256) {
  return "{\"type\": \"file\", \"path\": \"" + path + "\", \"size\": " + std::to_string(size) +
         ", \"lfs\": {\"oid\": \"" + sha256 + "\", \"size\": " + std::to_string(size) + "}}";
}

// The loopback hub of the download tests.
using Hub = tunewick::testing::LoopbackHub;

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
    thread_ = tunewick::test_support::listen_in_thread(*server_);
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
