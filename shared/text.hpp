// UTF-8 checks shared by everything that reads outside text.
#pragma once

#include <string>
#include <string_view>

namespace tunewick::text {

// Whether `bytes` is well-formed UTF-8.
bool valid_utf8(std::string_view bytes);

// Valid UTF-8 is kept as it is; every ill-formed sequence becomes U+FFFD (one
// per maximal ill-formed subpart), so text from a child or a file can always
// be shown and written as JSON.
std::string lossy_utf8(std::string_view bytes);

}  // namespace tunewick::text
