// Signing keys and signatures made at test time by the minisign program, in
// a folder of the test's own.
#pragma once

#include <sodium.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "shared/tests/support.hpp"

namespace tunewick_desktop::signing {

namespace fs = std::filesystem;

inline std::string base64(std::string_view bytes) {
  std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating zero
  return out;
}

// One key pair, made by `minisign -G` without a password.
class Key {
 public:
  explicit Key(fs::path folder) : folder_(std::move(folder)) {
    fs::create_directories(folder_);
    const int rc = std::system(fmt::format("minisign -G -W -p '{}' -s '{}' >/dev/null 2>&1", public_file().string(),
                                           secret_file().string())
                                   .c_str());
    EXPECT_EQ(rc, 0) << "minisign could not make a key pair";
    widen_key_id();
  }
  // The public-key file's text, and its Base64 (the form a program keeps).
  std::string public_text() const { return tunewick::test_support::slurp(public_file()); }
  std::string public_base64() const { return base64(public_text()); }

  // The signature file's text for `data`; `legacy` signs the data itself
  // rather than its digest.
  std::string sign(std::string_view data, bool legacy = false, const std::string& comment = "") const {
    const fs::path file = folder_ / "data";
    std::ofstream(file, std::ios::binary) << data;
    const fs::path signature = folder_ / "data.minisig";
    fs::remove(signature);
    std::string command = fmt::format("minisign -S {} -s '{}' -m '{}' -x '{}'", legacy ? "-l" : "", secret_file().string(),
                                      file.string(), signature.string());
    if (!comment.empty()) command += fmt::format(" -t '{}'", comment);
    EXPECT_EQ(std::system((command + " >/dev/null 2>&1").c_str()), 0) << command;
    return tunewick::test_support::slurp(signature);
  }

 private:
  // minisign names the key id in the public file's comment without its
  // leading zeros, so one key in ten has a shorter text; the comment is not
  // signed, and with the id at its full sixteen digits every key's text has
  // the length of the key a program has compiled in, which a test can then
  // put in its place.
  void widen_key_id() const {
    const std::string text = public_text();
    const std::string label = "minisign public key ";
    const auto at = text.find(label);
    const auto end = text.find('\n');
    if (at == std::string::npos || end == std::string::npos || end < at + label.size()) return;
    const std::string id = text.substr(at + label.size(), end - at - label.size());
    if (id.size() >= 16) return;
    std::ofstream(public_file(), std::ios::binary | std::ios::trunc)
        << text.substr(0, at + label.size()) << std::string(16 - id.size(), '0') << text.substr(at + label.size());
  }
  fs::path public_file() const { return folder_ / "key.pub"; }
  fs::path secret_file() const { return folder_ / "key.sec"; }
  fs::path folder_;
};

}  // namespace tunewick_desktop::signing
