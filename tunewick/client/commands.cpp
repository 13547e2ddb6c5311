/*
 * Carries out the song commands as a series of service calls: making a song, changing the state of
 * an existing one, and fetching a score to print or save. pause and stop share control, which
 * posts the request and then polls until the song settles. run and resume instead hand the song to
 * Client::follow and pass the status it returns to Client::finish, which saves the audio. pause,
 * stop and resume find their song through chosen_song, while score resolves its own through
 * Client::song_id. A failed step ends the command at once with that step's error.
 */
#include "tunewick/client/commands.hpp"

#include <algorithm>
#include <cstdio>
#include <thread>

#include <fmt/format.h>

#include "tunewick/client/score.hpp"
#include "tunewick/client/text.hpp"
#include "tunewick/terminal/interrupt.hpp"
#include "tunewick/terminal/terminal.hpp"

namespace tunewick::client {
namespace {

bool among(const std::vector<std::string>& statuses, const std::string& status) {
  return std::find(statuses.begin(), statuses.end(), status) != statuses.end();
}

// The song a control command acts on: the one named, else the one the
// service is working on, else the first of the library's first 40 songs
// in one of `statuses`.
Result<std::string> chosen_song(Client& client, const std::vector<std::string>& statuses) {
  // A named song is only resolved to its id. Its status is not compared with `statuses`, so the
  // service's answer to the later request decides.
  if (auto named = client.option("song")) return client.song_id(*named);
  auto info = client.service().call("GET", "/api/info");
  if (!info) return fail(std::move(info.error()));
  const std::string current = text_of((*info)["current"]);
  // The current song is taken only when the caller accepts running songs. resume passes just
  // "paused", so it goes on to the library even while the service works on another song.
  if (among(statuses, "running") && !current.empty()) return current;
  auto songs = client.library(40);
  if (!songs) return fail(std::move(songs.error()));
  for (const json::Value& song : *songs) {
    if (among(statuses, text_of(song["status"]))) return text_of(song["id"]);
  }
  std::string wanted;
  // For pause this reads "No song is running or queued or pausing; name one".
  for (const std::string& status : statuses) wanted += (wanted.empty() ? "" : " or ") + status;
  return fail(fmt::format("No song is {}; name one", wanted));
}

// pause and stop: ask, then wait while the song still moves.
Status control(Client& client, const std::string& name, const std::vector<std::string>& statuses) {
  service::Service& service = client.service();
  auto reached = service.reachable();
  if (!reached) return fail(std::move(reached.error()));
  // The result has two layers: an error means the check itself failed, while a false value means
  // it ran and nothing answered.
  if (!*reached) return fail(fmt::format("No Tunewick service answers at {}; no song was changed.", service.address()));
  auto id = chosen_song(client, statuses);
  if (!id) return fail(std::move(id.error()));
  auto reply = service.call("POST", fmt::format("/api/sessions/{}/{}", *id, name), json::Value::object());
  if (!reply) return fail(std::move(reply.error()));
  std::string status = text_of((*reply)["status"]);
  int waits = 0;
  // The lambda reads `status` by reference, so it judges the newest reply, both in the loop
  // condition and in the message after the loop.
  auto moving = [&] { return status == "queued" || status == "running" || status == "pausing"; };
  // A reply that already holds a settled status skips the loop. Otherwise the song is read at most
  // change_polls times, change_poll apart, so a song that stays "pausing" cannot hold the command
  // forever.
  while (moving() && waits < service.waits.change_polls) {
    if (was_interrupted()) return fail(interrupted());
    std::this_thread::sleep_for(service.waits.change_poll);
    ++waits;
    auto song = service.call("GET", "/api/sessions/" + *id);
    if (!song) return fail(std::move(song.error()));
    status = text_of((*song)["status"]);
  }
  json::Value result = json::Value::object();
  result.set("id", *id);
  result.set("status", status);
  std::string text = fmt::format("Song {}: {}", short_id(*id), terminal::clean(status));
  // The request stands on the service; only this wait ended.
  if (moving()) text += fmt::format("; the {} is still pending", name);
  return client.emit(result, text);
}

}  // namespace

Status run(Client& client) {
  // The output is checked before the song is posted, so a refusal here leaves no new song on the
  // service.
  if (auto checked = client.check_audio_output(); !checked) return checked;
  auto body = client.song_request(true);
  if (!body) return fail(std::move(body.error()));
  auto reply = client.service().call("POST", "/api/sessions", *body);
  if (!reply) return fail(std::move(reply.error()));
  const std::string* id = (*reply)["id"].as_string();
  if (!id) return fail("Service response has no song ID");
  const std::string title = text_of((*reply)["song"]["title"]);
  if (terminal::enabled(client.quiet(), client.json())) {
    terminal::song(short_id(*id), title);
  } else {
    client.say(fmt::format("Song {}: {}", short_id(*id), terminal::clean(title)));
  }
  // With true, Ctrl-C also stops the song on the service. resume passes false, so there it ends
  // only the watching.
  auto status = client.follow(*id, true);
  if (!status) return fail(std::move(status.error()));
  return client.finish(*id, *status);
}

// "pausing" is accepted so that repeating the command without a name can pick up a song already on
// its way to paused and wait for it.
Status pause(Client& client) { return control(client, "pause", {"running", "queued", "pausing"}); }

Status stop(Client& client) { return control(client, "stop", {"running", "queued", "pausing", "paused"}); }

Status resume(Client& client) {
  if (auto checked = client.check_audio_output(); !checked) return checked;
  if (auto ready = client.service().ensure(client.quiet()); !ready) return ready;
  auto id = chosen_song(client, {"paused"});
  if (!id) return fail(std::move(id.error()));
  auto resumed = client.service().call("POST", fmt::format("/api/sessions/{}/resume", *id), json::Value::object());
  if (!resumed) return fail(std::move(resumed.error()));
  auto status = client.follow(*id, false);
  if (!status) return fail(std::move(status.error()));
  return client.finish(*id, *status);
}

Status score(Client& client) {
  const auto output = client.option("output");
  auto format = score::format(client.option("format"), output);
  if (!format) return fail(std::move(format.error()));
  // An absent option does not equal "-", so this refuses only an explicit request for stdout, and
  // does so before the service is needed.
  if (output == "-" && client.json()) {
    return fail("Use a score file with --json; stdout cannot contain both score data and JSON");
  }
  if (auto ready = client.service().ensure(client.quiet()); !ready) return ready;
  auto id = client.song_id(client.option("song").value_or(""));
  if (!id) return fail(std::move(id.error()));
  auto document = client.song_score(*id);
  if (!document) return fail(std::move(document.error()));
  const std::string abc = text_of((*document)["abc"]);
  // Only ABC without an output goes through emit as it is. ABC with an output, and the other
  // formats, are encoded to bytes first.
  if (!output && *format == "abc") return client.emit(*document, abc);

  auto bytes = score::encode(abc, *format);
  if (!bytes) return fail(std::move(bytes.error()));
  if (output == "-") {
    // fwrite may only fill the stdio buffer, so a full disk or closed pipe can show up first at
    // the flush. Both are checked before success is reported.
    if (std::fwrite(bytes->data(), 1, bytes->size(), stdout) != bytes->size() || std::fflush(stdout) != 0) {
      return fail(Error::system(errno).context("Cannot write the score to standard output"));
    }
    return {};
  }
  const std::string path = output ? *output : fmt::format("{}.{}", short_id(*id), *format == "midi" ? "mid" : *format);
  auto saved = score::save(path, *bytes);
  if (!saved) return fail(std::move(saved.error()));
  // The document is extended only after the save succeeded, so a reported "file" names a score
  // that was written.
  document->set("file", *saved);
  document->set("format", *format);
  return client.emit(*document, *saved);
}

}  // namespace tunewick::client
