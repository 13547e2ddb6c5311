#include "tunewick/daemon/mod.hpp"

#include <cerrno>
#include <cstdio>
#include <string>

#include "shared/atomic_file.hpp"
#include "shared/files.hpp"
#include "shared/settings.hpp"

namespace tunewick::daemon {

std::string new_id() { return random_hex32(); }

bool valid_id(std::string_view text) {
  if (text.size() != 32) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

Result<json::Value> read_json(const std::filesystem::path& path) {
  auto bytes = read_file(path);
  if (!bytes) return fail(bytes.error());
  if (!*bytes) return fail_errno(ENOENT);
  return json::parse(**bytes);
}

json::Value optional_text(const std::optional<std::string>& text) {
  return text ? json::Value(*text) : json::Value();
}

Status write_settings(const json::Value& patch) { return settings::merge(patch); }

void log_line(std::string_view line) {
  std::string text(line);
  text += '\n';
  std::fwrite(text.data(), 1, text.size(), stderr);
}

}  // namespace tunewick::daemon
