/*
 * Reads a whole file and parses it as JSON, reporting an absent file as the not-found error, and
 * passes settings patches to the shared merge.
 */
#include "tunewick/daemon/json_file.hpp"

#include <cerrno>

#include "shared/files.hpp"
#include "shared/settings.hpp"

namespace tunewick::daemon {

Result<json::Value> read_json(const std::filesystem::path& path) {
  auto bytes = read_file(path);
  if (!bytes) return fail(bytes.error());
  if (!*bytes) return fail_errno(ENOENT);
  return json::parse(**bytes);
}

Status write_settings(const json::Value& patch) { return settings::merge(patch); }

}  // namespace tunewick::daemon
