// The benchmark command's own checks: which report ids may go into a
// request's address, which failures of a poll mean the connection was lost,
// and how a recipe option's comma-separated list reads.
//
// An id typed by the user or sent by the service becomes part of a request
// address, so it is checked first and percent-encoded where it goes into a
// query: a value with "&" or "#" could otherwise ask for another report, or
// carry another parameter.
//
// Pure functions; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shared/error.hpp"
#include "shared/json.hpp"

namespace tunewick::client::profile {

// Exactly 32 characters, each 0-9, a-f or A-F: a report id as a user may type it.
bool typed_report_id(std::string_view text);

// The run id of a service reply (`id` of a report or of a start reply):
// exactly 32 characters of 0-9 and a-f, as the service makes them; with
// `reference`, also the built-in reference report's "reference". Anything
// else is refused before it reaches an address.
Result<std::string> service_report_id(const json::Value& reply, bool reference = false);

// The error or a cause in its chain is a lost connection: refused, reset,
// aborted, a broken pipe or an end of file. A time-out, an HTTP error status
// or invalid JSON is not.
bool connection_interrupted(const Error& error);

// The parts of a recipe option's value, split at every comma and trimmed of
// Unicode white space; empty parts stay.
std::vector<std::string> list_parts(std::string_view value);

// An unsigned 64-bit decimal, with one optional leading "+"; the error
// is the parser's own: "invalid digit found in string", "cannot parse
// integer from empty string" or "number too large to fit in target type".
Result<std::uint64_t> unsigned_part(std::string_view text);

}  // namespace tunewick::client::profile
