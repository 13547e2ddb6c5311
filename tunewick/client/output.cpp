/*
 * Exports a song: chooses where its audio goes and in which format, streams it from the service,
 * then writes the score and reports both. Client::export_song drives the steps, and their order
 * matters. Options are checked before the service is contacted, and the score follows the audio
 * because its default path and its error text use the path the audio was saved under. The path "-"
 * means standard output from one step to the next, and an export that ends there prints no result,
 * so the audio stream stays intact.
 */
#include "tunewick/client/output.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>

#include <fmt/format.h>

#include "shared/file_name.hpp"
#include "shared/text.hpp"
#include "tunewick/client/client.hpp"
#include "tunewick/client/saved_file.hpp"
#include "tunewick/client/score.hpp"
#include "tunewick/client/text.hpp"

namespace tunewick::client {
namespace {

namespace fs = std::filesystem;

constexpr const char* kStdoutReserved = "--score-output needs a file path; stdout is reserved for the audio or result";
constexpr const char* kScoreNeedsAFile = "Set --score-output FILE when audio is written to stdout";

}  // namespace

// Looks at the last path component only, so a dot in a folder name doesn't count: "my.songs/take"
// gives an empty string and "a.b/Take.One.WAV" gives "wav".
std::string extension_of(std::string_view path) {
  const std::string name = fs::path(path).filename().string();
  const std::size_t dot = name.rfind('.');
  if (dot == std::string::npos) return {};
  std::string extension = name.substr(dot + 1);
  // The lambda takes an unsigned char because std::tolower is undefined for the negative values
  // that non-ASCII bytes have where char is signed.
  std::transform(extension.begin(), extension.end(), extension.begin(), [](unsigned char c) { return std::tolower(c); });
  return extension;
}

std::string file_name(std::string_view title, std::string_view id) { return song_file_name(title, short_id(id)); }

Status Client::check_audio_output() {
  auto format = score::format(option("score-format"), option("score-output"));
  if (!format) return fail(std::move(format.error()));
  if (option("score-output") == "-") return fail(kStdoutReserved);
  const auto output = option("output");
  // The same choice that audio_target makes later; the two conditions must change together, or
  // this check would judge another destination than the one used.
  const bool to_stdout = output == "-" || (!output && !::isatty(STDOUT_FILENO) && !json_);
  if (to_stdout && option("score-format") && !option("score-output")) return fail(kScoreNeedsAFile);
  return {};
}

Result<AudioTarget> Client::audio_target(const std::string& title, const std::string& id) {
  const auto output = option("output");
  // An explicit --format wins, then the extension of --output, then flac. `--output song.mp3
  // --format wav` therefore keeps the path and asks for WAV, while `--output song` alone yields an
  // empty format and is refused below.
  std::string format = "flac";
  if (auto given = option("format")) {
    format = *given;
  } else if (output && *output != "-") {
    format = extension_of(*output);
  }
  // The format becomes the last segment of the request route in save_audio, so only these three
  // spellings pass; --format is compared as typed, and "MP3" is refused there.
  if (format != "flac" && format != "mp3" && format != "wav") {
    return fail(fmt::format("Unknown audio format '{}': use flac, mp3 or wav", format));
  }
  if (output) return AudioTarget{*output, format};
  // With --json standard output is needed for the result, so the audio goes to a named file even
  // when the output is piped.
  if (::isatty(STDOUT_FILENO) || json_) return AudioTarget{fmt::format("{}.{}", file_name(title, id), format), format};
  return AudioTarget{"-", format};  // a pipe takes the audio itself
}

Result<std::string> Client::save_audio(const std::string& id, const std::string& path, const std::string& format) {
  const std::string route = fmt::format("/api/sessions/{}/{}", id, format);
  if (path == "-") {
    ::flockfile(stdout);
    Status copied = service_.download(route, [](std::string_view bytes) -> Status {
      if (std::fwrite(bytes.data(), 1, bytes.size(), stdout) != bytes.size()) {
        return fail(Error::system(errno).context("Cannot write the audio to standard output"));
      }
      return {};
    });
    // stdio buffers, so a full disk or closed pipe may show up only at the flush; without this
    // check a truncated stream would count as success.
    if (copied && std::fflush(stdout) != 0) {
      copied = fail(Error::system(errno).context("Cannot write the audio to standard output"));
    }
    ::funlockfile(stdout);
    if (!copied) return fail(std::move(copied.error()));
    return std::string("-");
  }
  auto file = SavedFile::create(path, "Invalid output path");
  if (!file) return fail(std::move(file.error()));
  // Returning here skips commit(), so a failed download never takes the final name.
  if (auto copied = service_.download(route, [&](std::string_view bytes) { return file->write(bytes); }); !copied) {
    return fail(std::move(copied.error()));
  }
  return file->commit();
}

Result<std::optional<ScoreFile>> Client::save_song_score(const json::Value& summary, const std::string& audio_path) {
  const auto score_output = option("score-output");
  const auto score_format = option("score-format");
  const std::string abc = text_of(summary["score"]);
  // Without either score option a song that has no score is no error; with one of them, the empty
  // score goes on to the encoder.
  if (!score_output && !score_format && abc.empty()) return std::optional<ScoreFile>();
  auto format = score::format(score_format, score_output);
  if (!format) return fail(std::move(format.error()));

  std::string path;
  if (score_output) {
    if (*score_output == "-") return fail(kStdoutReserved);
    path = *score_output;
  } else if (audio_path == "-") {
    if (score_format) return fail(kScoreNeedsAFile);
    return std::optional<ScoreFile>();
  } else {
    // The score sits beside the audio under the same stem: "song.flac" with format "midi" becomes
    // "song.mid".
    path = fs::path(audio_path).replace_extension(*format == "midi" ? "mid" : *format).string();
  }
  std::error_code ec;
  // Compares the files themselves rather than the spellings, so "./a.flac" and "a.flac" or a link
  // are caught before the score overwrites the audio just saved.
  if (audio_path != "-" && fs::exists(path, ec) && fs::equivalent(path, audio_path, ec)) {
    return fail("Audio and score output paths must be different");
  }
  auto bytes = score::encode(abc, *format);
  if (!bytes) {
    return fail(std::move(bytes.error()).context(fmt::format("Audio saved to {}; could not export its score", audio_path)));
  }
  auto saved = score::save(path, *bytes);
  if (!saved) return fail(std::move(saved.error()));
  // export_song prints no result when the audio went to standard output, so the score's path is
  // announced here.
  if (audio_path == "-") say(fmt::format("Score  {}", *saved));
  return std::optional<ScoreFile>(ScoreFile{*saved, *format});
}

std::string Client::export_result(json::Value& result, const std::string& audio_path,
                                  const std::optional<ScoreFile>& score) {
  if (!score) return audio_path;
  result.set("score_file", score->path);
  result.set("score_format", score->format);
  return fmt::format("Audio  {}\nScore  {}", audio_path, score->path);
}

Status Client::export_song() {
  if (auto checked = check_audio_output(); !checked) return checked;
  if (auto ready = service_.ensure(quiet_); !ready) return ready;
  auto id = song_id(option("song").value_or(""));
  if (!id) return fail(std::move(id.error()));
  auto summary = details(*id);
  if (!summary) return fail(std::move(summary.error()));
  auto target = audio_target(text_of((*summary)["title"]), *id);
  if (!target) return fail(std::move(target.error()));
  auto saved = save_audio(*id, target->path, target->format);
  if (!saved) return fail(std::move(saved.error()));
  auto score = save_song_score(*summary, *saved);
  if (!score) return fail(std::move(score.error()));
  if (*saved == "-") return {};  // standard output holds the audio and nothing else
  json::Value result = json::Value::object();
  result.set("id", *id);
  result.set("file", *saved);
  result.set("format", target->format);
  const std::string text = export_result(result, *saved, *score);
  return emit(result, text);
}

}  // namespace tunewick::client
