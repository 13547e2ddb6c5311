// UTF-8 checks and small text helpers shared by everything that reads outside text.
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

// Every byte as %XX (upper-case hex) except ASCII letters, digits and the
// bytes of `also_keep`: "" for a hub's file address, "-._~" (the unreserved
// characters) for an address path segment.
std::string percent_encode(std::string_view bytes, std::string_view also_keep = "");

// Every %XX (hex digits of either case) as its byte; a "%" without two hex
// digits after it stays as it is. With `plus_as_space`, "+" is a space, as in
// a form-encoded query.
std::string percent_decode(std::string_view text, bool plus_as_space = false);

// `text` without its leading and trailing ASCII white space (" \t\n\r\f\v").
std::string_view trim(std::string_view text);

// `text` without its leading and trailing Unicode White_Space (the Zs, Zl and
// Zp separators, tab to carriage return, U+0085); a byte that is not UTF-8
// is never white space.
std::string trim_white_space(std::string_view text);

}  // namespace tunewick::text
