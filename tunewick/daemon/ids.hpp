// Ids: the names of song versions and their folders, attempts, workspaces,
// saved prompts and benchmark reports.
//
// Every id that comes from outside (a folder name on disk, a request path, a
// record) must pass valid_id() before it is used as part of a path: the form
// admits no separator, dot or other byte that could lead a path elsewhere.
#pragma once

#include <string>
#include <string_view>

namespace tunewick::daemon {

// A new id: random_hex32(), 32 lowercase hexadecimal digits of a random
// version-4 UUID.
std::string new_id();

// Exactly 32 bytes, each 0-9 or a-f.
bool valid_id(std::string_view text);

}  // namespace tunewick::daemon
