// A new song's request body, built from the command line of `run` or `plan`.
#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>

#include <fmt/format.h>

#include "shared/files.hpp"
#include "shared/text.hpp"
#include "tunewick/client/cover.hpp"
#include "tunewick/client/client.hpp"
#include "tunewick/client/library.hpp"
#include "tunewick/client/songs.hpp"
#include "tunewick/client/status.hpp"
#include "tunewick/client/text.hpp"
#include "tunewick/service/service.hpp"

namespace tunewick::client {
namespace {

constexpr double kLongestSong = 600;

// A built-in example by its number ("7", "+007", "0007" are "007").
Result<json::Value> built_in_example(const std::string& value) {
  const std::string_view digits = value.starts_with("+") ? std::string_view(value).substr(1) : std::string_view(value);
  std::uint32_t number = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
  if (!digits.empty() && ec == std::errc() && end == digits.data() + digits.size()) {
    if (auto entry = find_example(examples(), fmt::format("{:03}", number))) return *entry;
  }
  return fail(fmt::format("No example {}; `tunewick examples` lists them (001 to 200)", value));
}

// The text of the --score file, line ends normalised.
Result<std::string> score_file(const std::string& path) {
  const std::string context = fmt::format("Cannot read {}", path);
  auto bytes = read_file(path);
  if (!bytes) return fail(std::move(bytes.error()).context(context));
  if (!*bytes) return fail(Error::system(ENOENT).context(context));
  if (!text::valid_utf8(**bytes)) return fail(Error("stream did not contain valid UTF-8").context(context));
  return normalize_newlines(std::move(**bytes));
}

// A number option as JSON: its own text when that is a JSON number, so
// that 12.345 is sent as typed.
json::Value number_value(const std::string& text, double value) {
  if (auto exact = json::Value::number(text)) return *exact;
  return json::Value(value);
}

}  // namespace

Result<json::Value> Client::song_request(bool music) {
  // 1. The example, when one is named.
  std::optional<json::Value> example;
  if (auto value = option("example")) {
    if (value->empty() || value->front() != 'm') {
      auto entry = built_in_example(*value);
      if (!entry) return fail(std::move(entry.error()));
      example = std::move(*entry);
    } else {
      auto prompts = saved_prompts();
      if (!prompts) return fail(std::move(prompts.error()));
      example = find_example(*prompts, *value);
      if (!example) return fail(fmt::format("No saved prompt {}; `tunewick examples --mine` lists them", *value));
    }
  }
  // 2. The caption.
  std::string caption;
  if (auto description = option("description"); description && !description->empty()) {
    caption = *description;
  } else if (example && (*example)["caption"].is_string()) {
    caption = text_of((*example)["caption"]);
  } else {
    return fail("Give a description, or --example ID (see `tunewick examples`)");
  }
  // 3. The lyrics, the example's by default.
  std::optional<std::string> example_lyrics;
  if (example && (*example)["lyrics"].is_string()) example_lyrics = text_of((*example)["lyrics"]);
  auto words = lyrics(example_lyrics, true);
  if (!words) return fail(std::move(words.error()));
  // 4. The duration.
  const auto duration_text = option("duration");
  const double duration = duration_text ? std::strtod(duration_text->c_str(), nullptr) : 0;
  if (duration_text && !std::isfinite(duration)) return fail("duration must be finite");
  // 5. A score to follow.
  std::optional<std::string> score;
  if (auto path = option("score")) {
    auto read = score_file(*path);
    if (!read) return fail(std::move(read.error()));
    score = std::move(*read);
  }
  // 6. A new description for the plan.
  std::optional<std::string> plan_caption;
  if (auto file = option("plan-caption-file")) {
    if (*file == "-") return fail("--plan-caption-file needs a file; stdin is for the lyrics");
    auto read = read_text(*file);
    if (!read) return fail(std::move(read.error()));
    plan_caption = collapse_spaces(*read);
  } else if (auto given = option("plan-caption")) {
    plan_caption = collapse_spaces(*given);
  }
  if (plan_caption && plan_caption->empty()) plan_caption.reset();
  // 7. A plan file.
  songs::PlanFields plan;
  if (auto path = option("plan")) {
    auto read = songs::read_plan(*path);
    if (!read) return fail(std::move(read.error()));
    plan = std::move(*read);
  }
  const bool plan_file_caption =
      std::any_of(plan.begin(), plan.end(), [](const auto& field) { return field.first == "caption"; });
  // 8.
  if (flag("plan-caption-prompt") && !plan_caption && !plan_file_caption) {
    return fail("--plan-caption-prompt needs a description from --plan-caption, --plan-caption-file or the plan file");
  }
  // 9. Everything after this needs the service.
  if (auto ready = service_.ensure(quiet_); !ready) return fail(std::move(ready.error()));

  // 10. The body, keys in the order the service reads them.
  json::Value body = json::Value::object();
  body.set("caption", caption);
  body.set("lyrics", *words);
  body.set("abc", flag("abc"));
  body.set("music", music);
  body.set("streaming", !flag("whole-song"));
  const auto concurrency = option("concurrency");
  body.set("concurrency", concurrency ? std::stoi(*concurrency) : 1);
  if (auto seed = option("seed")) body.set("seed", static_cast<long long>(std::stoll(*seed)));
  if (duration_text) body.set("duration", number_value(*duration_text, duration));
  if (score) body.set("score", *score);
  if (plan_caption) body.set("plan_caption", *plan_caption);
  for (auto& [field, value] : plan) {
    if (field == "caption") {
      body.set("plan_caption", std::move(value));
    } else if (field != "duration" || !body.contains("duration")) {
      body.set(field, std::move(value));
    }
  }
  if (flag("plan-caption-prompt")) body.set("plan_caption_prompt", true);

  // 11. Only the product's own model takes plan edits.
  if (!music || option("plan") || plan_caption || plan_file_caption) {
    auto info = service_.call("GET", "/api/info");
    if (!info) return fail(std::move(info.error()));
    if (const std::string* model = (*info)["model"].as_string(); model && *model != "brevix") {
      return fail("Plan editing requires Brevix");
    }
  }
  // 12. A cover.
  if (auto cover = option("cover")) {
    if (auto added = add_cover(*this, body, *cover); !added) return fail(std::move(added.error()));
  }
  // 13, 14.
  if (const auto length = body["duration"].as_f64(); length && *length > kLongestSong) body.set("duration", 600);
  if (!text_of(body["score"]).empty()) body.set("abc", true);
  return body;
}

Result<json::Value> Client::song_score(const std::string& id) {
  say("Getting the song's score (SheetSage2 transcribes songs that have none)…");
  auto reply = service_.call("POST", fmt::format("/api/sessions/{}/score", id), json::Value::object());
  if (!reply) {
    // The service asks for the transcription add-on with "install": true.
    const service::Answered* answered = reply.error().find<service::Answered>();
    if (answered && answered->body["install"].as_bool() == std::optional<bool>(true)) {
      return fail(std::string(sheetsage_help()));
    }
    return fail(std::move(reply.error()));
  }
  return reply;
}

}  // namespace tunewick::client
