/*
 * Gives route handlers their shared ways of building replies, reading client text strictly, and
 * wording refusals. query_integer trims its text and hands it to parse_i64, but swaps the precise
 * message for one that quotes the raw value. dispatchable reads the jobs inside one store.with
 * call, while written_by_worker may also record a full disk with the service, so calling it can do
 * more than return an error.
 */
#include "tunewick/daemon/routes_common.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <string>

#include <fmt/format.h>

#include "shared/text.hpp"
#include "tunewick/daemon/app.hpp"
#include "tunewick/daemon/supervisor.hpp"

namespace tunewick::daemon::api {

tl::unexpected<Error> not_found() { return fail(ErrorKind::not_found, "Not found"); }

Result<Reply> json_reply(Result<json::Value> value) {
  if (!value) return fail(value.error());
  return Reply::json(*value);
}

Reply accepted(json::Value document) {
  Reply reply = Reply::json(document);
  reply.status = 202;
  return reply;
}

json::Value flag_document(std::string_view key) {
  json::Value doc = json::Value::object();
  doc.set(key, true);
  return doc;
}

bool visible_ascii(std::string_view text) {
  for (unsigned char c : text) {
    // Tab is the one control character let through; DEL and bytes from 0x80 up are refused. An
    // empty text passes.
    if (c != '\t' && (c < 0x20 || c > 0x7e)) return false;
  }
  return true;
}

Result<std::int64_t> parse_i64(std::string_view text) {
  if (text.empty()) return fail("cannot parse integer from empty string");
  bool negative = text.front() == '-';
  std::string_view digits = text;
  if (text.front() == '+' || text.front() == '-') digits.remove_prefix(1);
  if (digits.empty()) return fail("invalid digit found in string");
  for (char c : digits) {
    if (c < '0' || c > '9') return fail("invalid digit found in string");
  }
  // from_chars accepts a leading minus but no plus, so only a minus is put back: "+7" is read as
  // "7" and "-7" as it stands. A doubled sign such as "--7" has already failed in the digit loop.
  std::string whole = negative ? "-" + std::string(digits) : std::string(digits);
  std::int64_t value = 0;
  auto [end, error] = std::from_chars(whole.data(), whole.data() + whole.size(), value);
  // The sign is converted along with the digits, so -9223372036854775808 fits while
  // 9223372036854775808 is too large.
  if (error == std::errc::result_out_of_range) {
    return fail(negative ? "number too small to fit in target type" : "number too large to fit in target type");
  }
  if (error != std::errc() || end != whole.data() + whole.size()) return fail("invalid digit found in string");
  return value;
}

Result<std::int64_t> query_integer(std::string_view raw) {
  auto parsed = parse_i64(text::trim(raw));
  if (!parsed) return fail(fmt::format("invalid literal for int() with base 10: '{}'", raw));
  return *parsed;
}

Result<bool> dispatchable(App& app, bool queued_only) {
  return app.store.with([&](Store& s) -> Result<bool> {
    return std::any_of(s.ids().begin(), s.ids().end(), [&](const std::string& id) {
      // The id was listed by the same store within this with call, so the result of find is used
      // without a null test.
      const Job& job = *s.find(id);
      return job.admitted && (!queued_only || job.status == SongStatus::queued);
    });
  });
}

Error written_by_worker(App& app, Error error, const std::filesystem::path& folder, std::string_view what) {
  if (!error.find<ExecutionError>()) return error;
  // The system's number in the worker's reply tells a full disk whatever
  // room the failed write left behind once its files were removed; a
  // failure without one is the disk's when the disk is full now.
  if (error.kind() != ErrorKind::no_space && disk_has_room(folder)) return error;
  Error full = Error::system(ENOSPC).context(fmt::format("Cannot write {}", what));
  app.service.note_disk_full(full);
  return full;
}

}  // namespace tunewick::daemon::api
