// Model downloads driven from the setup page.
//
// A `Request` is what the page asks for; `wanted` resolves it (hub and its
// listing, the hardware's plan, the audio.cpp choices, the add-ons) into a
// `Wanted`; `Downloads` runs one download of it at a time in the background
// and keeps the `Status` the page polls. One download may combine: the
// pinned audio.cpp engine when a chosen audio.cpp model needs it, the hub
// files of the product's model, ready-made audio.cpp models, engine
// packages and the add-ons with their environments, in that order. Nothing
// here writes the settings file.
//
// A hub token goes only to the hub it was given for: with ModelScope chosen,
// the Hugging Face steps get none of it, the reachability probe of the
// automatic choice carries no token at all, and no status, failure or
// message ever holds it.
//
// Threads: `Downloads` is shared by every command for the life of the
// program. One mutex guards `Status` and is held only to copy or replace it,
// never across network or disk work; the check for a running download and the
// switch to running happen under one hold, so two starts run one worker. The
// cancel flag is an atomic outside the lock: set by `cancel`, cleared by
// `start`, read by each long-running step, which then ends with Cancelled.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shared/catalogue/addons.hpp"
#include "shared/error.hpp"
#include "shared/fetch.hpp"
#include "shared/json.hpp"
#include "shared/thread_safety.hpp"
#include "tunewick-desktop/audio_catalog.hpp"
#include "tunewick-desktop/audio_engine.hpp"
#include "tunewick-desktop/audio_models.hpp"

namespace tunewick_desktop::models {

struct Request {
  std::string path;                      // trimmed when resolved; empty: the default models folder
  std::optional<std::string> precision;  // one of the five precisions, else none
  std::string source;                    // "huggingface", "modelscope", anything else: automatic
  std::optional<std::string> token;      // blank counts as none
  bool sheetsage2 = false;
  bool addons_only = false;
  bool orv10 = false;
  std::optional<std::string> orv_lm;
  std::optional<std::string> orv_dit;
  std::optional<std::string> orv_vae;
  bool yue2 = false;
  std::vector<std::string> audiocpp;

  // From the request object: "missing field `path`", "invalid type: ...,
  // expected struct Request", and so on.
  static tunewick::Result<Request> from_json(const tunewick::json::Value& value);
  // From its text, refusing a key given twice ("duplicate field `path`").
  static tunewick::Result<Request> parse(std::string_view text);
};

// The resolved request.
struct Wanted {
  tunewick::fetch::Hub hub;
  std::filesystem::path path;
  std::vector<std::string> folders;
  std::vector<tunewick::fetch::RemoteFile> files;
  std::vector<audio_models::Model> ready_models;
  std::vector<audio_catalog::Selection> package_selections;
  tunewick::addons::Addons add_ons;
  bool keep_engine = false;

  // Whether the pinned engine build is wanted: some ready-made model, or
  // some package with a recipe, is chosen and the saved choice does not
  // cover the request.
  bool needs_engine() const;
};

// What resolving and downloading read besides the request: the program's own
// by default; tests give theirs.
struct Context {
  audio_models::Sources audio;
  const tunewick::addons::Catalogue* addons = &tunewick::addons::components();
  tunewick::fetch::Timing timing;
  audio_engine::Transport transport;
  // Starts the worker of a download; std::thread's by default.
  std::function<void(std::function<void()>)> spawn;
};

// Resolves a request. Blocks for network time (hub reachability, listing)
// and reads the hardware and the settings.
tunewick::Result<Wanted> wanted(const Request& request, const Context& context = {});

// {"kind", "source", "message"} of an error: "forbidden" or "private" for a
// hub's refusal (with or without a token), "unreachable", "space" for a
// models folder without room (a fourth key "room" then holds {"folder",
// "needed", "free"} in bytes, or null when the room was not measured),
// "unwritable" for one that cannot take a file (a fourth key "folder" then
// names it), else "other"; the source is null for the last three.
tunewick::json::Value failure(const tunewick::Error& error);

struct Status {
  bool running = false;
  bool done = false;
  bool stopped = false;
  std::optional<tunewick::json::Value> error;  // the failure object
  std::optional<std::filesystem::path> path;
  tunewick::fetch::Progress progress;
  std::optional<std::string> installing;

  // {"running", "done", "stopped", "error", "path", "progress",
  // "installing"}; "path contains invalid UTF-8 characters" when the path
  // cannot be sent.
  tunewick::Result<tunewick::json::Value> to_json() const;
};

class Downloads : public std::enable_shared_from_this<Downloads> {
 public:
  static std::shared_ptr<Downloads> create(Context context = {});

  // Starts a download in the background unless one runs; then it does
  // nothing. A worker thread that cannot start ends the download at once as
  // failed.
  void start(Request request) TW_EXCLUDES(mutex_);
  // A copy of the status.
  Status status() const TW_EXCLUDES(mutex_);
  // Asks the running step to stop; returns at once.
  void cancel();

 private:
  explicit Downloads(Context context) : context_(std::move(context)) {}
  void run(const Request& request) TW_EXCLUDES(mutex_);
  tunewick::Status steps(const Wanted& wanted) TW_EXCLUDES(mutex_);
  void finish(const tunewick::Status& outcome) TW_EXCLUDES(mutex_);
  void report(const tunewick::fetch::Progress& progress) TW_EXCLUDES(mutex_);

  const Context context_;
  mutable tunewick::Mutex mutex_;
  Status status_ TW_GUARDED_BY(mutex_);
  std::atomic<bool> cancel_{false};
};

}  // namespace tunewick_desktop::models
