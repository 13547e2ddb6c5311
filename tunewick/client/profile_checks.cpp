/*
 * Validates what the benchmark command takes from users and from the service, and classifies
 * failed requests. The two ID checks share one hexadecimal test and differ in whether capitals
 * pass. The list and number parsers work on plain text and keep no state, so the functions can be
 * called in any order.
 */
#include "tunewick/client/profile_checks.hpp"

#include <algorithm>
#include <limits>

#include "shared/text.hpp"
#include "tunewick/service/service.hpp"

namespace tunewick::client::profile {
namespace {

bool hex32(std::string_view text, bool upper_too) {
  return text.size() == 32 && std::all_of(text.begin(), text.end(), [upper_too](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (upper_too && c >= 'A' && c <= 'F');
         });
}

}  // namespace

bool typed_report_id(std::string_view text) { return hex32(text, true); }

Result<std::string> service_report_id(const json::Value& reply, bool reference) {
  const std::string* id = reply["id"].as_string();
  if (!id) return fail("Service response has no song ID");
  if (hex32(*id, false) || (reference && *id == "reference")) return *id;
  return fail("The service answered with a report ID that is not 32 hexadecimal characters");
}

bool connection_interrupted(const Error& error) {
  // The agent's transport detail stays on the error whatever context is
  // added above it, so the whole chain is answered by this one look-up.
  const auto* transport = error.find<service::Transport>();
  if (!transport) return false;
  // Kinds not listed count as not interrupted, so follow_profile gives up on them at once instead
  // of retrying.
  switch (transport->kind) {
    case service::TransportKind::refused:
    case service::TransportKind::reset:
    case service::TransportKind::end_of_file:
      return true;
    default:
      return false;
  }
}

std::vector<std::string> list_parts(std::string_view value) {
  std::vector<std::string> parts;
  for (;;) {
    const std::size_t comma = value.find(',');
    // Without a further comma, substr takes the rest. "4, 8," gives "4", "8" and "", and an empty
    // value gives one empty part, so the result is never empty.
    parts.push_back(text::trim_white_space(value.substr(0, comma)));
    if (comma == std::string_view::npos) return parts;
    value.remove_prefix(comma + 1);
  }
}

Result<std::uint64_t> unsigned_part(std::string_view text) {
  if (text.empty()) return fail("cannot parse integer from empty string");
  // Only one sign is dropped: "+5" is 5, while "+" and "++5" fail as invalid digits.
  if (text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return fail("invalid digit found in string");
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return fail("invalid digit found in string");
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, since unsigned arithmetic would wrap silently. With value
    // 1844674407370955161, a next digit 5 just fits (the maximum is 18446744073709551615) and a 6
    // is refused.
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) {
      return fail("number too large to fit in target type");
    }
    value = value * 10 + digit;
  }
  return value;
}

}  // namespace tunewick::client::profile
