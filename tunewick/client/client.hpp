// One client command: its handle on the service, its parsed options, and the
// one place that writes its result.
//
// Standard output carries only the command's result, through `emit`: with
// --json exactly one JSON document (pretty-printed, keys in the order they
// were built), else the text. Notices and progress go to standard error
// through `say`, which --quiet silences; the result is never silenced.
// Errors go back to the program entry, which prints them.
//
// A Client lives for one command on the main thread. A service that the
// command started keeps running after it.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <CLI/CLI.hpp>

#include "shared/error.hpp"
#include "shared/json.hpp"
#include "tunewick/service/service.hpp"

namespace tunewick::client {

// Whether this build runs the named client command ("ps", "service-start",
// ...); the others of the command tree are declared with their options but
// end with `unavailable`: "`tunewick <command>` is not available in this build".
bool available(std::string_view name);
Error unavailable(std::string_view name);

// Where a song's audio goes: a file path, or "-" for standard output.
struct AudioTarget {
  std::string path;
  std::string format;  // "flac", "mp3" or "wav"
};

// A score saved beside a song's audio.
struct ScoreFile {
  std::string path;
  std::string format;  // "abc", "midi" or "musicxml"
};

class Client {
 public:
  // The handle on the located service address (TUNEWICK_HOST, the announced
  // address, or a free port of the service's range); sends no request.
  static Result<Client> make(const CLI::App& matches);

  Client(service::Service service, const CLI::App& matches, bool quiet, bool json);

  // Runs the named command ("ps", "service-start", ...).
  Status execute(const std::string& name);

  // The text and a line feed on standard error, unless --quiet. Control
  // characters but line feeds become spaces: notices carry the service's
  // and the user's texts.
  void say(std::string_view text) const;
  // The command's one result on standard output: the JSON value with --json,
  // else the text (nothing at all for an empty text), its control characters
  // but line feeds turned into spaces when standard output is a terminal. A
  // failed write is an error.
  Status emit(const json::Value& value, std::string_view text) const;

  // A declared flag that was given; false otherwise.
  bool flag(std::string_view name) const;
  // A declared option's text when it was given.
  std::optional<std::string> option(std::string_view name) const;
  // The command declares the option (given or not).
  bool declares(std::string_view name) const;

  // The library's songs in the service's order; a limit of 0 means all.
  Result<std::vector<json::Value>> library(std::size_t limit);
  // The saved prompts, once a ready service answers.
  Result<std::vector<json::Value>> saved_prompts();
  // The lyrics: --lyrics-file, --lyrics, the default, piped standard input
  // when `read_stdin` (waiting up to 200 ms for it), else empty.
  Result<std::string> lyrics(const std::optional<std::string>& fallback, bool read_stdin);

  // --- a new song (request.cpp) ---

  // The body of POST /api/sessions for `run` (music) or `plan`; everything
  // that can be checked on this side is checked before a service is asked.
  Result<json::Value> song_request(bool music);
  // The song's score document {"abc", "source", "seconds"}, transcribed by
  // the service when the song has none.
  Result<json::Value> song_score(const std::string& id);

  // --- following a song (follow.cpp) ---

  // Polls the song's events every 500 ms until it ends; its final status.
  // Ctrl-C ends the wait with `Interrupted`, after stopping the song on the
  // service when `stop_on_interrupt`.
  Result<std::string> follow(const std::string& id, bool stop_on_interrupt);
  // Saves a complete song and prints the result; any other end is an error
  // that names the command to run next.
  Status finish(const std::string& id, const std::string& status);
  // The song's summary from its record and its whole event log.
  Result<json::Value> details(const std::string& id);
  // The id of a song typed as an id, a unique id prefix or a title.
  Result<std::string> song_id(const std::string& reference);

  // --- saving (output.cpp) ---

  // The score and audio options of run, resume, retake and export, checked
  // before any request.
  Status check_audio_output();
  Result<AudioTarget> audio_target(const std::string& title, const std::string& id);
  // The saved file's absolute path, or "-".
  Result<std::string> save_audio(const std::string& id, const std::string& path, const std::string& format);
  Result<std::optional<ScoreFile>> save_song_score(const json::Value& summary, const std::string& audio_path);
  // Adds the score's keys to `result`; the text to print.
  static std::string export_result(json::Value& result, const std::string& audio_path,
                                   const std::optional<ScoreFile>& score);

  // --- commands kept with their modules ---

  Status export_song();  // output.cpp
  Status plan();         // songs.cpp
  Status retake();       // songs.cpp
  Status edit();         // songs.cpp
  Status upload();       // cover.cpp

  // --- benchmarks (profile_command.cpp, profile_recipe.cpp, profile_follow.cpp) ---

  // `tunewick profile`: --list, --show, or a run followed to its end.
  Status profile();
  // Joins the running benchmark or starts one; its final report, or none
  // when the user declined the run at the prompt.
  Result<std::optional<json::Value>> run_profile();
  // The POST /api/profile body of a new run from the options document and
  // the recipe options, after showing the recipe and, at a terminal, asking;
  // none when the user declined. Nothing is posted here.
  Result<std::optional<json::Value>> prepare_profile();
  // Polls the run `id` (the service's own 32 lowercase hexadecimal form)
  // until it is no longer running and returns its complete report. Ctrl-C
  // ends with `Interrupted`, after stopping the run when `created`.
  Result<json::Value> follow_profile(const std::string& id, bool created);

  service::Service& service() { return service_; }
  const CLI::App& matches() const { return matches_; }
  bool quiet() const { return quiet_; }
  bool json() const { return json_; }

 private:
  service::Service service_;
  const CLI::App& matches_;
  bool quiet_ = false;
  bool json_ = false;
};

}  // namespace tunewick::client
