/*
 * Finds the latest published release, compares it with the running version and reports the outcome
 * together with the user's update choices. A check fetches the manifest, or the feed's latest
 * release when the manifest is missing, reads version and notes from the document, and stores the
 * answer in one process-wide slot under a mutex. The status document is built from the settings,
 * read anew each time, and from that slot, so saved choices show up without another check.
 * Versions are compared by their leading numbers alone.
 */
#include "shared/update.hpp"

#include <algorithm>
#include <charconv>
#include <cstdlib>

#include <fmt/format.h>

#include "shared/fetch.hpp"
#include "shared/settings.hpp"
#include "shared/text.hpp"
#include "shared/thread_safety.hpp"

namespace tunewick::update {

namespace {

// 4 MiB, the limit given when a response body is read into memory.
constexpr std::size_t kMaxDocument = 4u << 20;

std::string_view without_v(std::string_view s) {
  while (!s.empty() && s.front() == 'v') s.remove_prefix(1);
  return s;
}

// Letters, digits, ".", "+" and "-": all a version needs, and nothing that
// could change an address or a message it is put into.
bool plain_version(std::string_view s) {
  for (char c : s) {
    bool ok = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '.' || c == '+' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// The answer of the last release check in this process.
Mutex last_mutex;
// Empty until the first check ends. A failed check is stored too and replaces an earlier good
// answer.
std::optional<json::Value> last TW_GUARDED_BY(last_mutex);

}  // namespace

// Built on the first call and kept until the program ends, so the reference can be held; the other
// functions use it as their default feed.
const Feed& built_in() {
  static const Feed feed{TUNEWICK_RELEASE_MANIFEST, TUNEWICK_RELEASE_LATEST, TUNEWICK_RELEASE_PAGE};
  return feed;
}

std::string manifest_url(const Feed& feed) {
  const char* named = std::getenv("TUNEWICK_UPDATE_URL");
  if (named && !text::trim(named).empty()) return named;
  return feed.manifest;
}

std::string release_page(std::string_view version, const Feed& feed) {
  return feed.release_page + text::percent_encode(without_v(version), "-._~");
}

Result<std::optional<json::Value>> read_json(const std::string& address) {
  fetch::Request request;
  request.url = address;
  request.connect_timeout = std::chrono::milliseconds(8'000);
  request.head_timeout = std::chrono::milliseconds(8'000);
  request.total_timeout = std::chrono::milliseconds(8'000);
  request.headers = {"Accept: application/json"};
  auto response = fetch::open(request);
  if (!response) return fail(std::move(response.error()).context(fmt::format("Could not reach {}", address)));
  const long status = response->status();
  // Not found is a success without a document, which lets the caller tell a missing release from a
  // failed request and try another address.
  if (status == 404) return std::optional<json::Value>();
  if (status != 200) return fail(fmt::format("{} answered HTTP {}", address, status));
  auto body = response->read_all(kMaxDocument);
  if (!body) return fail(std::move(body.error()).context(fmt::format("{} did not answer with JSON", address)));
  auto document = json::parse(*body);
  if (!document) return fail(std::move(document.error()).context(fmt::format("{} did not answer with JSON", address)));
  return std::optional<json::Value>(std::move(*document));
}

std::optional<std::vector<std::uint64_t>> parts(std::string_view text) {
  std::string_view rest = without_v(text::trim(text));
  // Without a "-" or "+" the search gives npos and the whole text stays. "v1.10.2-beta.1" becomes
  // "1.10.2" and then 1, 10, 2.
  rest = rest.substr(0, rest.find_first_of("-+"));
  std::vector<std::uint64_t> numbers;
  for (;;) {
    std::string_view piece = rest.substr(0, rest.find('.'));
    if (!piece.empty() && piece.front() == '+') piece.remove_prefix(1);
    std::uint64_t n = 0;
    auto [end, error] = std::from_chars(piece.data(), piece.data() + piece.size(), n);
    // from_chars stops at the first character that is not a digit, so the end must be reached as
    // well: "1.2x" is refused. Empty pieces, as in "1..2" or "1.", and numbers over 64 bits are
    // refused too.
    if (piece.empty() || error != std::errc() || end != piece.data() + piece.size()) return std::nullopt;
    numbers.push_back(n);
    auto dot = rest.find('.');
    if (dot == std::string_view::npos) break;
    rest.remove_prefix(dot + 1);
  }
  return numbers;
}

bool newer(std::string_view a, std::string_view b) {
  auto x = parts(a);
  auto y = parts(b);
  if (!x || !y) return false;
  const std::size_t n = std::max(x->size(), y->size());
  // Padding to the same length makes "1.2" equal to "1.2.0" and keeps the loop's indexes in range
  // for both.
  x->resize(n, 0);
  y->resize(n, 0);
  for (std::size_t i = 0; i < n; ++i) {
    // The first difference decides, by number and not by text: "1.10" is newer than "1.9" because
    // 10 is above 9.
    if ((*x)[i] != (*y)[i]) return (*x)[i] > (*y)[i];
  }
  return false;
}

Result<Found> parse(const json::Value& document) {
  const std::string* named = document["version"].as_string();
  if (!named) named = document["tag_name"].as_string();
  if (!named) return fail("The release names no version");
  std::string_view version = without_v(text::trim(*named));
  // Both tests are needed. The numbers are read only up to the first "-" or "+", so the character
  // test is what covers a suffix; an empty version passes the character test and is refused by the
  // number test.
  if (!plain_version(version) || !parts(version)) {
    return fail(fmt::format("The release names an unreadable version {}", version));
  }
  Found found{std::string(version), std::nullopt};
  // "body" is asked only when "notes" is not a string; a blank "notes" string still counts and
  // leaves the release without notes.
  const std::string* notes = document["notes"].as_string();
  if (!notes) notes = document["body"].as_string();
  if (notes && !text::trim(*notes).empty()) found.notes = std::string(text::trim(*notes));
  return found;
}

Result<Found> latest(const Feed& feed) {
  const std::string address = manifest_url(feed);
  auto manifest = read_json(address);
  if (!manifest) return fail(std::move(manifest.error()));
  // The first star opens the result and the second the optional inside it. A manifest that was
  // read but names no usable version fails here, without asking the latest release.
  if (*manifest) return parse(**manifest);
  if (std::getenv("TUNEWICK_UPDATE_URL")) return fail(fmt::format("{} was not found", address));
  auto release = read_json(feed.latest_release);
  if (!release) return fail(std::move(release.error()));
  if (!*release) return fail("No release is published yet");
  return parse(**release);
}

json::Value check(const Feed& feed) {
  json::Value answer = json::Value::object();
  // Both branches set the same four keys, with nulls and false after a failure; "error" is there
  // only when the check failed.
  if (auto found = latest(feed)) {
    answer.set("latest", found->version);
    answer.set("available", newer(found->version, kCurrent));
    answer.set("notes", found->notes ? json::Value(*found->notes) : json::Value());
    answer.set("url", release_page(found->version, feed));
  } else {
    answer.set("latest", json::Value());
    answer.set("available", false);
    answer.set("notes", json::Value());
    answer.set("url", json::Value());
    answer.set("error", found.error().chain_text());
  }
  {
    // The inner scope releases the mutex before status() takes it again; std::mutex is not
    // recursive, so holding it across that call would deadlock. When checks overlap, the one that
    // stores last wins.
    MutexLock lock(last_mutex);
    last = std::move(answer);
  }
  return status();
}

json::Value status() {
  const json::Value settings = settings::read();
  json::Value doc = json::Value::object();
  doc.set("current", kCurrent);
  // A setting that is missing or not a boolean takes the given default: checking is on,
  // downloading is off.
  auto flag = [&](const char* key, bool otherwise) {
    auto value = settings[key].as_bool();
    return json::Value(value.value_or(otherwise));
  };
  doc.set("auto", flag("check_updates", true));
  doc.set("auto_download", flag("auto_download_updates", false));
  const std::string* skipped = settings["skipped_update"].as_string();
  doc.set("skipped", skipped ? json::Value(*skipped) : json::Value());
  // Taken only after the settings are read, so that reading does not hold up a check that is
  // storing its answer.
  MutexLock lock(last_mutex);
  doc.set("checked", last ? *last : json::Value(false));
  return doc;
}

Status save_choices(const json::Value& choices) {
  const json::Object* members = choices.as_object();
  if (!members) return fail("The update choices must be an object");
  // Changes are gathered here under their settings names and merged in one call after the loop, so
  // an early return leaves the settings untouched.
  json::Value patch = json::Value::object();
  for (const auto& [key, value] : *members) {
    if (key == "auto" || key == "auto_download") {
      if (!value.is_bool()) return fail(fmt::format("{} must be true or false", key));
      patch.set(key == "auto" ? "check_updates" : "auto_download_updates", value);
    } else if (key == "skip") {
      const std::string* version = value.as_string();
      // Null passes and is stored as null, which clears the skipped version. A string must read as
      // a version but is stored as given, with a leading "v" or a suffix kept.
      if (!value.is_null() && !(version && parts(*version))) return fail("skip must be a version or null");
      patch.set("skipped_update", value);
    } else if (key != "check") {
      return fail(fmt::format("Unknown update choice {}", key));
    }
  }
  return settings::merge(patch);
}

}  // namespace tunewick::update
