/*
 * Turns a cover reference into the fields of a song request, and adds audio files to the library.
 * add_cover first asks the service for its model, then resolves the reference to a song id by
 * upload or library lookup, and last fills the body as that model needs. Client::upload sends a
 * file and emits the new song's main fields.
 */
#include "tunewick/client/cover.hpp"

#include <algorithm>
#include <cmath>
#include <filesystem>

#include <fmt/format.h>

#include "tunewick/client/text.hpp"
#include "tunewick/terminal/terminal.hpp"

namespace tunewick::client {

Status add_cover(Client& client, json::Value& body, const std::string& value) {
  service::Service& service = client.service();
  auto info = service.call("GET", "/api/info");
  if (!info) return fail(std::move(info.error()));
  // A model that is missing or not a string counts as "brevix", which takes the score path below.
  const std::string model = (*info)["model"].is_string() ? text_of((*info)["model"]) : "brevix";
  // Both refusals come before the upload, so an unsupported model leaves no extra song in the
  // library.
  if (model == "orvane-1.0") return fail("Orvane 1.0 does not support covers");
  if (model == "audiocpp") return fail("Switch to the recommended backend to use Cover");

  std::string id;
  std::error_code ec;
  // A regular file wins over a song with the same title. The error_code form does not throw: a
  // path that cannot be examined reads as false and is looked up in the library instead.
  if (std::filesystem::is_regular_file(value, ec)) {
    auto uploaded = service.upload(value);
    if (!uploaded) return fail(std::move(uploaded.error()));
    auto new_id = client::id(*uploaded);
    if (!new_id) return fail(std::move(new_id.error()));
    id = std::move(*new_id);
  } else {
    auto found = client.song_id(value);
    if (!found) return fail(std::move(found.error()));
    id = std::move(*found);
  }

  if (model == "orvane-1.5") {
    body.set("reference_id", id);
    return {};
  }
  auto score = client.song_score(id);
  if (!score) return fail(std::move(score.error()));
  body.set("score", (*score)["abc"]);
  if (!body.contains("duration")) {
    // A source of 83.4567 seconds gives 83.46, or 84 for YuE2. A missing length gives 0, or 1 for
    // YuE2.
    const double seconds = (*score)["seconds"].as_f64().value_or(0);
    // Hundredths, halfway cases to even; YuE2 takes whole seconds up to 360.
    body.set("duration", model == "yue2" ? std::clamp(std::ceil(seconds), 1.0, 360.0)
                                         : std::nearbyint(seconds * 100) / 100);
  }
  // Empty lyrics count as none given. If the source has no lyrics field either, the body gets an
  // explicit null.
  if (text_of(body["lyrics"]).empty()) {
    auto record = service.call("GET", "/api/sessions/" + id);
    if (!record) return fail(std::move(record.error()));
    const json::Value* lyrics = (*record)["options"].find("lyrics");
    body.set("lyrics", lyrics ? *lyrics : json::Value());
  }
  return {};
}

Status Client::upload() {
  if (auto ready = service_.ensure(quiet_); !ready) return ready;
  auto reply = service_.upload(option("file").value_or(""));
  if (!reply) return fail(std::move(reply.error()));
  const std::string* id = (*reply)["id"].as_string();
  if (!id) return fail("Service response has no song ID");
  const json::Value& options = (*reply)["options"];
  json::Value result = json::Value::object();
  result.set("id", *id);
  result.set("title", (*reply)["song"]["title"]);
  // Null becomes an empty string, so a missing caption or missing lyrics still print as text
  // fields in the JSON.
  result.set("caption", options["caption"].is_null() ? json::Value("") : options["caption"]);
  result.set("lyrics", options["lyrics"].is_null() ? json::Value("") : options["lyrics"]);
  const std::string suffix = text_of(result["lyrics"]).empty() ? "" : "  (lyrics read from the file)";
  return emit(result, fmt::format("{}  {}{}", terminal::clean(*id), terminal::clean(text_of(result["title"])), suffix));
}

}  // namespace tunewick::client
