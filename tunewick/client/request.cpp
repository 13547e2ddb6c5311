// A new song's request body, built from the command line of `run` or `plan`.
#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>

#include <fmt/format.h>

#include "shared/text.hpp"
#include "tunewick/client/cover.hpp"
#include "tunewick/client/input.hpp"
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
  auto bytes = read_input_file(path, kScoreInput);
  if (!bytes) return fail(std::move(bytes.error()));
  if (!text::valid_utf8(*bytes)) {
    return fail(Error("stream did not contain valid UTF-8").context(fmt::format("Cannot read {}", path)));
  }
  return normalize_newlines(std::move(*bytes));
}

// A number option as JSON: its own text when that is a JSON number, so
// that 12.345 is sent as typed.
json::Value number_value(const std::string& text, double value) {
  if (auto exact = json::Value::number(text)) return *exact;
  return json::Value(value);
}

// The example the request starts from: a built-in one by its number, or a
// saved prompt ("m…") by its id; none when --example is not given.
Result<std::optional<json::Value>> chosen_example(Client& client) {
  auto value = client.option("example");
  if (!value) return std::nullopt;
  if (value->empty() || value->front() != 'm') {
    auto entry = built_in_example(*value);
    if (!entry) return fail(std::move(entry.error()));
    return std::optional<json::Value>(std::move(*entry));
  }
  auto prompts = client.saved_prompts();
  if (!prompts) return fail(std::move(prompts.error()));
  auto saved = find_example(*prompts, *value);
  if (!saved) return fail(fmt::format("No saved prompt {}; `tunewick examples --mine` lists them", *value));
  return saved;
}

// What the command line asks, read and checked before a service is needed.
struct Asked {
  std::string caption;
  std::string lyrics;
  std::optional<std::string> duration_text;
  double duration = 0;
  std::optional<std::string> score;         // the text of the score to follow
  std::optional<std::string> plan_caption;  // a new description for the plan
  songs::PlanFields plan;
  bool plan_file_caption = false;           // the plan file has a description
};

// The description, else the example's.
Result<std::string> caption_of(Client& client, const std::optional<json::Value>& example) {
  if (auto description = client.option("description"); description && !description->empty()) return *description;
  if (example && (*example)["caption"].is_string()) return text_of((*example)["caption"]);
  return fail("Give a description, or --example ID (see `tunewick examples`)");
}

// The plan's new description from --plan-caption-file or --plan-caption,
// spaces collapsed; none when it is empty.
Result<std::optional<std::string>> plan_caption_of(Client& client) {
  std::optional<std::string> caption;
  if (auto file = client.option("plan-caption-file")) {
    if (*file == "-") return fail("--plan-caption-file needs a file; stdin is for the lyrics");
    auto read = read_text(*file, kTextInput);
    if (!read) return fail(std::move(read.error()));
    caption = collapse_spaces(*read);
  } else if (auto given = client.option("plan-caption")) {
    caption = collapse_spaces(*given);
  }
  if (caption && caption->empty()) caption.reset();
  return caption;
}

// The score and the plan the request carries.
Status read_score_and_plan(Client& client, Asked& asked) {
  if (auto path = client.option("score")) {
    auto read = score_file(*path);
    if (!read) return fail(std::move(read.error()));
    asked.score = std::move(*read);
  }
  auto plan_caption = plan_caption_of(client);
  if (!plan_caption) return fail(std::move(plan_caption.error()));
  asked.plan_caption = std::move(*plan_caption);
  if (auto path = client.option("plan")) {
    auto read = songs::read_plan(*path);
    if (!read) return fail(std::move(read.error()));
    asked.plan = std::move(*read);
  }
  asked.plan_file_caption =
      std::any_of(asked.plan.begin(), asked.plan.end(), [](const auto& field) { return field.first == "caption"; });
  if (client.flag("plan-caption-prompt") && !asked.plan_caption && !asked.plan_file_caption) {
    return fail("--plan-caption-prompt needs a description from --plan-caption, --plan-caption-file or the plan file");
  }
  return {};
}

// Everything of the command line, in the order its errors are reported.
Result<Asked> ask(Client& client) {
  auto example = chosen_example(client);
  if (!example) return fail(std::move(example.error()));
  Asked asked;
  auto caption = caption_of(client, *example);
  if (!caption) return fail(std::move(caption.error()));
  asked.caption = std::move(*caption);
  std::optional<std::string> example_lyrics;
  if (*example && (**example)["lyrics"].is_string()) example_lyrics = text_of((**example)["lyrics"]);
  auto words = client.lyrics(example_lyrics, true);
  if (!words) return fail(std::move(words.error()));
  asked.lyrics = std::move(*words);
  asked.duration_text = client.option("duration");
  asked.duration = asked.duration_text ? std::strtod(asked.duration_text->c_str(), nullptr) : 0;
  if (asked.duration_text && !std::isfinite(asked.duration)) return fail("duration must be finite");
  if (auto read = read_score_and_plan(client, asked); !read) return fail(std::move(read.error()));
  return asked;
}

// The body, keys in the order the service reads them.
json::Value body_of(Client& client, const Asked& asked, bool music) {
  json::Value body = json::Value::object();
  body.set("caption", asked.caption);
  body.set("lyrics", asked.lyrics);
  body.set("abc", client.flag("abc"));
  body.set("music", music);
  body.set("streaming", !client.flag("whole-song"));
  const auto concurrency = client.option("concurrency");
  body.set("concurrency", concurrency ? std::stoi(*concurrency) : 1);
  if (auto seed = client.option("seed")) body.set("seed", static_cast<long long>(std::stoll(*seed)));
  if (asked.duration_text) body.set("duration", number_value(*asked.duration_text, asked.duration));
  if (asked.score) body.set("score", *asked.score);
  if (asked.plan_caption) body.set("plan_caption", *asked.plan_caption);
  for (const auto& [field, value] : asked.plan) {
    if (field == "caption") {
      body.set("plan_caption", value);
    } else if (field != "duration" || !body.contains("duration")) {
      body.set(field, value);
    }
  }
  if (client.flag("plan-caption-prompt")) body.set("plan_caption_prompt", true);
  return body;
}

// Only the product's own model takes plan edits.
Status check_plan_editing(Client& client, const Asked& asked, bool music) {
  if (music && !client.option("plan") && !asked.plan_caption && !asked.plan_file_caption) return {};
  auto info = client.service().call("GET", "/api/info");
  if (!info) return fail(std::move(info.error()));
  if (const std::string* model = (*info)["model"].as_string(); model && *model != "brevix") {
    return fail("Plan editing requires Brevix");
  }
  return {};
}

}  // namespace

Result<json::Value> Client::song_request(bool music) {
  auto asked = ask(*this);
  if (!asked) return fail(std::move(asked.error()));
  // Everything after this needs the service.
  if (auto ready = service_.ensure(quiet_); !ready) return fail(std::move(ready.error()));
  json::Value body = body_of(*this, *asked, music);
  if (auto editing = check_plan_editing(*this, *asked, music); !editing) return fail(std::move(editing.error()));
  if (auto cover = option("cover")) {
    if (auto added = add_cover(*this, body, *cover); !added) return fail(std::move(added.error()));
  }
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
