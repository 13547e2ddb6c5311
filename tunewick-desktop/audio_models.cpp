/*
 * Offers the audio.cpp models that the packaged engine can run, installs them and reports which
 * are present. An embedded catalogue is filtered by the engine's manifest, and selecting, listing
 * and describing models all start from that filtered map. A chosen entry becomes a Model, which
 * knows its repository, revision and local paths, compares the recipe on disk with its own, and
 * downloads the file before writing the recipe. Separately, a build and model named in the
 * settings are checked against each other before being offered.
 */
#include "tunewick-desktop/audio_models.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "shared/files.hpp"
#include "shared/settings.hpp"

namespace tunewick_desktop::audio_models {

namespace fs = std::filesystem;
using tunewick::fail;
using tunewick::Result;
using tunewick::Status;
using tunewick::json::Value;

namespace {

constexpr std::uint64_t kMaxManifest = 65'536;
const std::string_view kBackends[] = {"cpu", "hip", "cuda", "metal", "vulkan"};

// Stops the program: it is called for malformed catalogue data, not for conditions on the user's
// machine.
[[noreturn]] void broken(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

bool is_link(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// Pieces are not trimmed and empty ones are kept: "a,b" gives "a" and "b", "a," gives "a" and an
// empty piece, and empty text gives one empty piece.
std::vector<std::string> split(const std::string& text) {
  std::vector<std::string> pieces;
  std::size_t start = 0;
  for (;;) {
    auto end = text.find(',', start);
    pieces.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) return pieces;
    start = end + 1;
  }
}

// The JSON of a file of at most 64 KiB, or none.
std::optional<Value> small_document(const fs::path& path) {
  std::error_code ec;
  auto size = fs::file_size(path, ec);
  if (ec || size > kMaxManifest) return std::nullopt;
  auto bytes = tunewick::read_file(path);
  if (!bytes || !*bytes) return std::nullopt;
  auto document = tunewick::json::parse(**bytes);
  if (!document) return std::nullopt;
  return *document;
}

std::map<std::string, Entry> parse_catalogue(std::string_view text) {
  auto document = tunewick::json::parse(text);
  if (!document || !document->is_object()) broken("embedded catalog");
  std::map<std::string, Entry> entries;
  for (const auto& [id, value] : *document->as_object()) {
    const std::string* url = value["url"].as_string();
    const std::string* sha256 = value["sha256"].as_string();
    auto size = value["size"].as_u64();
    if (!value["recipe"].is_object() || !url || !sha256 || !size) broken("embedded catalog");
    entries[id] = Entry{value["recipe"], *url, *sha256, *size};
  }
  return entries;
}

}  // namespace

// An unreadable or unsuitable manifest gives an empty map rather than an error, so nothing is
// offered; a malformed embedded catalogue aborts.
std::map<std::string, Entry> catalog(const Sources& sources) {
  auto manifest_path = tunewick::audio_install::catalog_path(sources.host);
  if (!manifest_path) return {};
  auto bytes = tunewick::read_file(*manifest_path);
  if (!bytes || !*bytes) return {};
  Value manifest = tunewick::json::parse(**bytes).value_or(Value::object());
  const std::string* revision = manifest["revision"].as_string();
  // Compares the first 12 characters of the revision, so a longer revision matches the shortened
  // build name.
  if (!revision || revision->substr(0, 12) != tunewick::audio_install::kPinnedBuild) return {};
  const std::string* backend = manifest["backend"].as_string();
  if (!backend || std::find(std::begin(kBackends), std::end(kBackends), *backend) == std::end(kBackends)) return {};
  const std::string* families = manifest["families"].as_string();
  std::vector<std::string> runnable = families ? split(*families) : std::vector<std::string>{};

  std::map<std::string, Entry> entries = parse_catalogue(sources.ready_made);
  for (auto it = entries.begin(); it != entries.end();) {
    Value& recipe = it->second.recipe;
    // An entry without a backend takes the manifest's; one that it already names is kept.
    if (!recipe.find("backend") || recipe["backend"].is_null()) recipe.set("backend", *backend);
    const std::string* family = recipe["family"].as_string();
    // A manifest without families leaves runnable empty, and then every entry is erased.
    if (!family || std::find(runnable.begin(), runnable.end(), *family) == runnable.end()) {
      it = entries.erase(it);
    } else {
      ++it;
    }
  }
  return entries;
}

Model Model::make(const fs::path& models, std::string id, const Entry& entry) {
  const std::string hub = std::string(tunewick::fetch::kHuggingFaceEndpoint) + "/";
  if (entry.url.rfind(hub, 0) != 0) broken("catalog host");
  const std::string rest = entry.url.substr(hub.size());
  const auto resolve = rest.find("/resolve/");
  if (resolve == std::string::npos) broken("catalog revision");
  // For "org/repo/resolve/main/m.gguf" resolve is 8 and last is 21, so the repository is
  // "org/repo", the revision is the 4 characters "main" from position 17, and the file is
  // "m.gguf". The 9 is the length of "/resolve/"; a last slash before resolve + 9 means there is
  // no revision segment.
  const auto last = rest.rfind('/');
  if (last == std::string::npos || last < resolve + 9) broken("catalog filename");
  Model model;
  model.id_ = std::move(id);
  model.repository_ = rest.substr(0, resolve);
  model.revision_ = rest.substr(resolve + 9, last - resolve - 9);
  const std::string file_name = rest.substr(last + 1);
  model.recipe_ = entry.recipe;
  model.recipe_.set("path", file_name);
  model.folder_ = models / "audio.cpp";
  model.file_.path = file_name;
  model.file_.size = entry.size;
  model.file_.sha256 = entry.sha256;
  return model;
}

fs::path Model::path() const { return folder_ / (id_ + ".json"); }

// True means the recipe on disk matches, false that recipe_matches had no answer to give, and an
// error that a link is involved, the check failed or a different recipe is there. Links are
// refused first, since writing through one could change files outside the model folder.
Result<bool> Model::configured() const {
  if (is_link(folder_) || is_link(path()) || is_link(folder_ / file_.path)) {
    return fail("Choose a model folder without linked audio.cpp files");
  }
  auto matches = audio_catalog::recipe_matches(path(), recipe_, true);
  if (!matches) return fail(std::move(matches.error()));
  if (!*matches) return false;
  if (**matches) return true;
  return fail(fmt::format("Keeping existing custom recipe {}. Choose another model directory.", path().string()));
}

Status Model::install(const std::optional<std::string>& token, const std::atomic<bool>& cancel,
                      const tunewick::fetch::ProgressCallback& progress, const tunewick::fetch::Timing& timing) const {
  // Checked before the download, so a differing recipe ends the install without fetching anything.
  // The recipe is written last, so a failed or cancelled download does not lead to a new recipe
  // for a file that is not there.
  auto configured_before = configured();
  if (!configured_before) return fail(std::move(configured_before.error()));
  tunewick::fetch::Hub hub = tunewick::fetch::Hub::make(tunewick::fetch::Source::huggingface, token);
  hub.repository = repository_;
  hub.revision = revision_;
  auto fetched = tunewick::fetch::download(hub, {file_}, folder_, cancel, progress, timing);
  if (!fetched) return fail(std::move(fetched.error()));
  if (*configured_before) return {};
  return audio_catalog::write_recipe(path(), recipe_);
}

Result<std::vector<Model>> select(const fs::path& models, const std::vector<std::string>& ids, const Sources& sources) {
  std::vector<Model> chosen;
  if (ids.empty()) return chosen;
  std::map<std::string, Entry> offered = catalog(sources);
  for (const std::string& id : ids) {
    // Ids with this prefix are passed over here and get no Model.
    if (id.rfind("cpp-", 0) == 0) continue;
    auto entry = offered.find(id);
    if (entry == offered.end()) return fail("Unknown, unavailable or duplicate audio.cpp model");
    chosen.push_back(Model::make(models, id, entry->second));
    // Taking the entry out makes a second mention of the same id fail as a duplicate.
    offered.erase(entry);
  }
  return chosen;
}

std::vector<std::string> installed(const fs::path& models, const Sources& sources) {
  std::vector<std::string> ids;
  for (const auto& [id, entry] : catalog(sources)) {
    Model model = Model::make(models, id, entry);
    auto configured = model.configured();
    std::error_code ec;
    const fs::path file = model.folder() / model.remote_file().path;
    // Compares the size only, not the digest. An error from configured counts as not installed,
    // and ec is tested last because file_size sets it.
    if (configured && *configured && fs::is_regular_file(file, ec) && fs::file_size(file, ec) == entry.size && !ec) {
      ids.push_back(id);
    }
  }
  for (std::string& key : audio_catalog::installed(models, sources.package_map())) ids.push_back(std::move(key));
  return ids;
}

Value cards(const Sources& sources) {
  Value cards = Value::object();
  for (const auto& [id, entry] : catalog(sources)) {
    Value card = Value::object();
    card.set("size", static_cast<unsigned long long>(entry.size));
    card.set("kind", entry.recipe["kind"]);
    card.set("backend", entry.recipe["backend"]);
    cards.set(id, std::move(card));
  }
  audio_catalog::extend(cards, sources.package_map());
  return cards;
}

std::optional<std::pair<std::string, std::string>> saved_engine(const Value& settings, const Sources& sources) {
  const Value& launch = settings["launch"];
  const std::string* build = launch["audiocpp_version"].as_string();
  const std::string* model = launch["audiocpp"].as_string();
  if (!build || !model || !tunewick::json::text_is(launch, "model", "audiocpp")) return std::nullopt;
  if (*build == "external" || *build == tunewick::audio_install::kPinnedBuild ||
      !tunewick::settings::valid_audiocpp_id(*build)) {
    return std::nullopt;
  }
  // Offered only when the service would start it: a build changed since its
  // install is refused there.
  if (!tunewick::audio_install::runnable(*build, sources.host)) return std::nullopt;
  auto manifest_path = tunewick::audio_install::manifest_path(*build, sources.host);
  if (!manifest_path) return std::nullopt;
  auto manifest = small_document(*manifest_path);
  if (!manifest) return std::nullopt;
  // Must stay alive to the end of the function, because family and backend point into it.
  Value all = cards(sources);
  const Value& card = all[*model];
  const std::string* family = card["family"].as_string();
  const std::string* backend = card["backend"].as_string();
  // cards itself sets neither family nor download_only, so they have to come from
  // audio_catalog::extend. A card with no download_only value is refused like one where it is
  // true.
  if (!family || !backend || card["download_only"].as_bool() != std::optional<bool>(false)) return std::nullopt;
  // A cpu model passes with a build for any backend, while another backend must equal the build's:
  // a "vulkan" card is refused with a "cuda" manifest.
  if (*backend != "cpu" && !tunewick::json::text_is(*manifest, "backend", *backend)) return std::nullopt;
  const std::string* families = (*manifest)["families"].as_string();
  if (!families) return std::nullopt;
  auto pieces = split(*families);
  if (std::find(pieces.begin(), pieces.end(), *family) == pieces.end()) return std::nullopt;
  return std::make_pair(*model, *build);
}

}  // namespace tunewick_desktop::audio_models
