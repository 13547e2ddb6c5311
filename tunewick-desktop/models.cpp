/*
 * Resolves what the setup page asked for into files, models and add-ons, then does the work on a
 * background worker and keeps a status to poll. Request text becomes a `Request`, `wanted` turns
 * that into a `Wanted`, and `steps` carries it out. `start` marks the status as running before it
 * launches `run`, and `run` ends in `finish` whether resolving failed or the steps returned.
 * Worker and pollers share `status_` under the mutex, while the cancel flag is handed down to the
 * long steps by reference. An error reaches the page as the object `failure` builds.
 */
#include "tunewick-desktop/models.hpp"

#include <cstdio>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "shared/hardware.hpp"
#include "shared/json_fields.hpp"
#include "shared/plan.hpp"
#include "shared/settings.hpp"
#include "shared/text.hpp"
#include "tunewick-desktop/download_folder.hpp"
#include "tunewick-desktop/writable.hpp"

namespace tunewick_desktop::models {

namespace fs = std::filesystem;
using tunewick::Error;
using tunewick::ErrorKind;
using tunewick::fail;
using tunewick::MutexLock;
using tunewick::Result;
using tunewick::fetch::Hub;
using tunewick::fetch::Source;
using tunewick::json::Value;

namespace {

// Where a request's fields are read in turn: the first failure ends it.
class Reader {
 public:
  // Keeps a reference, so the fields must outlive the reader.
  explicit Reader(const tunewick::json::Fields& fields) : fields_(fields) {}

  void text(const char* key, std::string& out) { take(fields_.text(key), out); }
  void boolean(const char* key, bool& out) { take(fields_.boolean(key), out); }
  void optional_text(const char* key, std::optional<std::string>& out) { take(fields_.optional_text(key), out); }
  // An absent field reads as false, and so does one that failed; the kept error tells the two
  // apart.
  void optional_boolean(const char* key, bool& out) {
    std::optional<bool> value;
    take(fields_.optional_boolean(key), value);
    out = value.value_or(false);
  }
  void texts(const char* key, std::vector<std::string>& out) {
    std::optional<std::vector<std::string>> value;
    take(fields_.optional_texts(key), value);
    if (value) out = std::move(*value);
  }
  std::optional<Error>& error() { return error_; }

 private:
  // Keeps the first error only. Later fields are still looked up, but their results are dropped
  // and their targets keep their defaults, so the order of the calls decides which error is
  // reported.
  template <class T, class U>
  void take(Result<T> got, U& out) {
    if (error_) return;
    if (!got) {
      error_ = std::move(got.error());
      return;
    }
    out = std::move(*got);
  }
  const tunewick::json::Fields& fields_;
  std::optional<Error> error_;
};

// Three outcomes: neither name given is an empty optional, one without the other is an error, and
// both give the add-on with its VAE, "official" unless named. A VAE given without the pair is
// ignored.
Result<std::optional<tunewick::addons::Orv15>> orvane(const Request& request) {
  if (!request.orv_lm && !request.orv_dit) return std::optional<tunewick::addons::Orv15>();
  if (!request.orv_lm || !request.orv_dit) return fail("Select both an Orvane LM and DiT");
  auto made = tunewick::addons::Orv15::make(*request.orv_lm, {*request.orv_dit});
  if (!made) return fail(std::move(made.error()));
  auto with = made->with_vae(request.orv_vae.value_or("official"));
  if (!with) return fail(std::move(with.error()));
  return std::optional<tunewick::addons::Orv15>(std::move(*with));
}

// Blank text counts as no token; any other token is returned as typed, with its outer spaces.
std::optional<std::string> usable_token(const std::optional<std::string>& token) {
  if (!token || tunewick::text::trim(*token).empty()) return std::nullopt;
  return token;
}

// Tells whether the saved engine choice already covers the request. It does when no requested id
// is launchable except the saved one. With "a" saved, a request for "a" keeps the engine, while
// "a" and a launchable "b" do not. An empty request or no saved choice gives false.
bool keep_engine(const Request& request, const Context& context) {
  if (request.audiocpp.empty()) return false;
  auto saved = audio_models::saved_engine(tunewick::settings::read(), context.audio);
  if (!saved) return false;
  for (const std::string& id : request.audiocpp) {
    if (id != saved->first && audio_catalog::launchable(id, context.audio.package_map())) return false;
  }
  return true;
}

// Fills in the folders and files of the product's model. `wanted.hub` and `wanted.path` must be
// set before the call, since the listing comes from the one and the installed folders from the
// other.
Result<std::monostate> list_files(Wanted& wanted, const Request& request) {
  auto plan = tunewick::plan::recommend(tunewick::hardware::detect());
  // Hardware without a plan is not an error: the listing goes on with the vllm runtime.
  const tunewick::plan::Runtime runtime = plan ? plan->runtime : tunewick::plan::Runtime::vllm;
  auto asked = request.precision ? tunewick::plan::Precision::parse(*request.precision) : std::nullopt;
  // A precision that parses wins, then the plan's, then bf16. An unknown word in the request
  // therefore falls back silently instead of failing.
  const tunewick::plan::Precision precision = asked ? *asked : plan ? plan->precision : tunewick::plan::Precision::bf16;
  auto listing = wanted.hub.list();
  if (!listing) return fail(std::move(listing.error()));
  wanted.folders = tunewick::fetch::folders(runtime, precision, *listing);
  // Must come before the selection, which picks files by the folder list this call may extend.
  tunewick::fetch::include_installed(wanted.folders, *listing, wanted.path);
  wanted.files = tunewick::fetch::select(*listing, wanted.folders);
  return std::monostate{};
}

}  // namespace

Result<Request> Request::from_json(const Value& value) {
  auto fields = tunewick::json::Fields::of(value, "struct Request");
  if (!fields) return fail(std::move(fields.error()));
  Request request;
  Reader read(*fields);
  read.text("path", request.path);
  read.optional_text("precision", request.precision);
  read.text("source", request.source);
  read.optional_text("token", request.token);
  read.boolean("sheetsage2", request.sheetsage2);
  read.boolean("addons_only", request.addons_only);
  read.optional_boolean("orv10", request.orv10);
  read.optional_text("orv_lm", request.orv_lm);
  read.optional_text("orv_dit", request.orv_dit);
  read.optional_text("orv_vae", request.orv_vae);
  read.optional_boolean("yue2", request.yue2);
  read.texts("audiocpp", request.audiocpp);
  // Checked once after the last read; until then `request` may be half filled and must not be
  // used.
  if (read.error()) return fail(std::move(*read.error()));
  return request;
}

// Duplicate keys can only be refused here, while parsing the text; `from_json` gets a value that
// is already built.
Result<Request> Request::parse(std::string_view text) {
  tunewick::json::ParseOptions options;
  options.reject_duplicate_keys = true;
  auto document = tunewick::json::parse(text, options);
  if (!document) return fail(std::move(document.error()));
  return from_json(*document);
}

// Packages without a recipe do not ask for the engine, and a saved choice that covers the request
// overrules everything else.
bool Wanted::needs_engine() const {
  if (keep_engine) return false;
  if (!ready_models.empty()) return true;
  for (const audio_catalog::Selection& selection : package_selections) {
    if (selection.has_recipe()) return true;
  }
  return false;
}

// The Orvane pair and the audio.cpp choices are checked before the hub is chosen and listed, so a
// request wrong in those parts fails before that work.
Result<Wanted> wanted(const Request& request, const Context& context) {
  Wanted wanted;
  auto orv15 = orvane(request);
  if (!orv15) return fail(std::move(orv15.error()));
  const std::optional<std::string> token = usable_token(request.token);
  const std::string folder(tunewick::text::trim(request.path));
  wanted.path = folder.empty() ? tunewick::fetch::default_directory() : fs::path(folder);

  auto packages = audio_catalog::select(wanted.path, request.audiocpp, context.audio.package_map());
  if (!packages) return fail(std::move(packages.error()));
  wanted.package_selections = std::move(*packages);
  auto ready = audio_models::select(wanted.path, request.audiocpp, context.audio);
  if (!ready) return fail(std::move(ready.error()));
  wanted.ready_models = std::move(*ready);
  wanted.keep_engine = keep_engine(request, context);

  // With add-ons only, nothing is listed and `files` stays empty, which makes `steps` skip the
  // model's download. The hub is still set because `steps` takes the token from it.
  if (request.addons_only) {
    // A token typed for ModelScope is not the Hugging Face hub's to see.
    wanted.hub = Hub::make(Source::huggingface, request.source == "modelscope" ? std::nullopt : token);
  } else {
    wanted.hub = Hub::choose(request.source, token);
    if (auto listed = list_files(wanted, request); !listed) return fail(std::move(listed.error()));
  }
  wanted.add_ons.orv15 = std::move(*orv15);
  wanted.add_ons.orv10 = request.orv10;
  wanted.add_ons.yue2 = request.yue2;
  wanted.add_ons.sheetsage2 = request.sheetsage2;
  return wanted;
}

namespace {

// A folder without room: measured before a download, or a write that the
// disk or the quota refused.
bool no_room(const Error& error) {
  return error.find<tunewick::fetch::NoRoom>() != nullptr || error.kind() == ErrorKind::no_space;
}

}  // namespace

// The first matching case names the kind, so a refusal found in the error is reported ahead of a
// full disk. Only the two hub cases set an endpoint, and that alone decides whether "source" is a
// name or null.
Value failure(const Error& error) {
  Value object = Value::object();
  std::optional<std::string> endpoint;
  if (const auto* refused = error.find<tunewick::fetch::Refused>()) {
    object.set("kind", refused->token ? "forbidden" : "private");
    endpoint = refused->endpoint;
  } else if (const auto* unreachable = error.find<tunewick::fetch::Unreachable>()) {
    object.set("kind", "unreachable");
    endpoint = unreachable->endpoint;
  } else if (no_room(error)) {
    object.set("kind", "space");
  } else if (error.find<writable::Unwritable>()) {
    object.set("kind", "unwritable");
  } else {
    object.set("kind", "other");
  }
  if (endpoint) {
    // Any endpoint without "modelscope" in its text counts as Hugging Face, a mirror under another
    // name included.
    object.set("source", endpoint->find("modelscope") != std::string::npos ? "modelscope" : "huggingface");
  } else {
    object.set("source", Value());
  }
  object.set("message", error.chain_text());
  // The page tells the user the room in its own language and sizes, so it
  // gets the numbers rather than the English sentence alone.
  if (no_room(error)) {
    // Stays null when the disk refused a write, as no sizes were measured then.
    Value room;
    if (const auto* measured = error.find<tunewick::fetch::NoRoom>()) {
      room = Value::object();
      room.set("folder", measured->folder);
      room.set("needed", static_cast<unsigned long long>(measured->needed));
      room.set("free", static_cast<unsigned long long>(measured->free));
    }
    object.set("room", std::move(room));
  }
  // The page names the folder in its own sentence.
  if (const auto* closed = error.find<writable::Unwritable>()) object.set("folder", closed->folder);
  return object;
}

Result<Value> Status::to_json() const {
  Value object = Value::object();
  object.set("running", running);
  object.set("done", done);
  object.set("stopped", stopped);
  object.set("error", error ? *error : Value());
  // A native path may hold any bytes, but JSON text must be UTF-8, so this is tested before the
  // path becomes a value.
  if (path && !tunewick::text::valid_utf8(path->native())) return fail("path contains invalid UTF-8 characters");
  object.set("path", path ? Value(path->string()) : Value());
  object.set("progress", progress.to_json());
  object.set("installing", installing ? Value(*installing) : Value());
  return object;
}

// The constructor is private, which rules out std::make_shared. The object must be owned by a
// shared_ptr from the outset because `start` calls shared_from_this.
std::shared_ptr<Downloads> Downloads::create(Context context) {
  return std::shared_ptr<Downloads>(new Downloads(std::move(context)));
}

Status Downloads::status() const {
  MutexLock lock(mutex_);
  return status_;
}

void Downloads::cancel() { cancel_ = true; }

// Returns once the worker is launched. The old outcome is wiped in the same hold that sets
// `running`, so a poll cannot see a new download with the last one's error.
void Downloads::start(Request request) {
  {
    MutexLock lock(mutex_);
    if (status_.running) return;
    status_ = Status{};
    status_.running = true;
  }
  // The flag stays set after a cancelled run, or after a cancel with nothing running; left so, it
  // would stop this download too.
  cancel_ = false;
  // The worker's own reference keeps this object alive until `run` returns, even if the other
  // owners let go.
  auto self = shared_from_this();
  auto work = [self, request = std::move(request)] { self->run(request); };
  try {
    if (context_.spawn) {
      context_.spawn(std::move(work));
    } else {
      std::thread(std::move(work)).detach();
    }
  } catch (const std::system_error& refused) {
    // No worker will ever end this download: end it here, so the page can
    // start again.
    finish(tunewick::fail(Error(refused.what()).context("Could not start the download")));
  }
}

void Downloads::report(const tunewick::fetch::Progress& progress) {
  MutexLock lock(mutex_);
  status_.progress = progress;
}

// Resolving happens here rather than in `start` because it waits for the network. Its failure goes
// through `finish` like one from the steps, otherwise `running` would stay true and block later
// starts.
void Downloads::run(const Request& request) {
  auto resolved = wanted(request, context_);
  if (!resolved) return finish(tunewick::fail(std::move(resolved.error())));
  {
    MutexLock lock(mutex_);
    status_.path = resolved->path;
  }
  // Noted before the first byte: a window closed at any moment of the
  // download leaves the next start offering this folder with what arrived.
  // Without the note the download still runs; only that offer is lost.
  if (auto noted = download_folder::remember(resolved->path); !noted) {
    std::fprintf(stderr, "Could not note the download's folder: %s\n", noted.error().chain_text().c_str());
  }
  finish(steps(*resolved));
}

// Runs the parts in turn and returns at the first that fails or is cancelled; what earlier parts
// installed is not undone here.
tunewick::Status Downloads::steps(const Wanted& wanted) {
  auto progress = [this](const tunewick::fetch::Progress& report) { this->report(report); };
  if (wanted.needs_engine()) {
    auto engine = audio_engine::pending(context_.audio.host);
    if (!engine) return fail(std::move(engine.error()));
    // An empty result means no engine build is pending, so there is nothing to install.
    if (*engine) {
      auto installed = audio_engine::install(**engine, cancel_, progress, context_.audio.host, context_.transport);
      if (!installed) return installed;
    }
  }
  if (!wanted.files.empty()) {
    auto fetched = tunewick::fetch::download(wanted.hub, wanted.files, wanted.path, cancel_, progress, context_.timing);
    if (!fetched) return fail(std::move(fetched.error()));
  }
  // The Hugging Face steps below take the hub's token only when the hub is
  // Hugging Face's: a ModelScope token never goes there.
  const std::optional<std::string> token =
      wanted.hub.source == Source::huggingface ? wanted.hub.token : std::nullopt;
  for (const audio_models::Model& model : wanted.ready_models) {
    if (auto installed = model.install(token, cancel_, progress, context_.timing); !installed) return installed;
  }
  for (const audio_catalog::Selection& selection : wanted.package_selections) {
    if (auto installed = selection.install(token, cancel_, progress, context_.timing); !installed) return installed;
  }
  // Takes the mutex, as `report` does, so neither callback may be called with it held.
  auto line = [this](const std::string& text) {
    MutexLock lock(mutex_);
    status_.installing = text;
  };
  auto installed = wanted.add_ons.setup(wanted.path, token, cancel_, progress, line, *context_.addons, context_.timing);
  if (!installed) return fail(std::move(installed.error()));
  // The page keeps showing the last line: what the set-up could not vouch
  // for stays in view instead of scrolling away.
  if (auto note = installed->note()) line(*note);
  return {};
}

// Clears `running` and records the outcome under one hold, so a poll never finds a download ended
// without a reason. Cancelling sets `stopped` and leaves `error` empty; path and progress keep
// their last values.
void Downloads::finish(const tunewick::Status& outcome) {
  MutexLock lock(mutex_);
  status_.running = false;
  if (outcome) {
    status_.done = true;
  } else if (outcome.error().find<tunewick::fetch::Cancelled>()) {
    status_.stopped = true;
  } else {
    status_.error = failure(outcome.error());
  }
}

}  // namespace tunewick_desktop::models
