/*
 * Builds a map of audio packages from a manifest and its family specs, then reports on and
 * installs entries of that map. load reads the manifest and passes each package to add_package,
 * which checks it, takes sizes and digests from the weights index where it can, and stores an
 * entry per task with a card and, if launchable, a recipe. select and installed wrap entries as
 * Selection objects that point into the map. Selection::install looks at the recipe first, then at
 * links, then downloads, and writes the recipe last, so the code here writes one only after the
 * download has succeeded.
 */
#include "tunewick-desktop/audio_catalog.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <algorithm>
#include <mutex>

#include <fmt/format.h>

#include "shared/atomic_file.hpp"
#include "shared/audio_install.hpp"
#include "shared/files.hpp"
#include "shared/settings.hpp"

namespace tunewick_desktop::audio_catalog {

std::string_view index_text();  // the compiled-in weights index

namespace fs = std::filesystem;
using tunewick::Error;
using tunewick::fail;
using tunewick::Result;
using tunewick::Status;
using tunewick::fetch::RemoteFile;
using tunewick::json::Value;

namespace {

// recipe_matches compares the file's size with this before reading, so an oversized file at a
// recipe's path is not loaded into memory.
constexpr std::uint64_t kMaxRecipe = 65'536;
constexpr std::string_view kPrefix = "cpp-";

// None of the keys on the right starts with "cpp-". That is why extend merges these entries into
// existing cards, launchable accepts them without a lookup, and select and installed pass over
// them. A new key that did start with "cpp-" would change all four.
const std::pair<std::string_view, std::string_view> kPinned[] = {
    {"supertonic_3_q8_0", "supertonic"},
    {"moss_soundeffect_q8_0", "moss-sfx"},
    {"tunewick_v1_brevix_f16", "brevix-f16"},
    {"tunewick_v1_brevix_q4_0", "brevix-q4"},
    {"tunewick_v1_brevix_q8_0", "brevix-q8"},
};

// Families the desktop cannot launch: each needs inputs its setup does not give.
const std::string_view kUnlaunchable[] = {"vevo2",      "xtts_v2",     "echo_tts",          "mulacover",
                                          "sopro_tts",  "index_tts2",  "cosyvoice3",        "soulx_singer",
                                          "longcat_audiodit2", "yingmusic_singer_plus"};
// tasks answers "other" for these whatever their spec lists, and launchable_task refuses "other",
// so their packages stay download-only.
const std::string_view kOtherFamilies[] = {"ditto", "latentsync", "liveavatar", "talkinghead", "soulx_flashhead"};
const std::string_view kBackends[] = {"hip", "cpu", "cuda", "metal", "vulkan"};
// Request options the desktop fills itself.
const std::string_view kGivenInputs[] = {"text", "style", "lyrics", "prompt", "instruct"};

template <class List>
bool among(const List& list, std::string_view text) {
  for (std::string_view item : list) {
    if (item == text) return true;
  }
  return false;
}

// substr clamps the length, so a text shorter than the prefix compares unequal and needs no size
// check. ends_with does need one, because its subtraction would wrap around.
bool starts_with(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }
bool ends_with(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}
bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// Empty pieces are kept: "a//b" gives "a", "" and "b", and an empty text gives one empty piece.
// relative depends on this to notice leading, doubled and trailing slashes.
std::vector<std::string> split(std::string_view text, char at) {
  std::vector<std::string> pieces;
  std::size_t start = 0;
  for (;;) {
    auto end = text.find(at, start);
    pieces.emplace_back(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) return pieces;
    start = end + 1;
  }
}

bool pocket(std::string_view family) { return family == "pocket_tts" || family == "pocket_tts_small"; }

bool has_string(const Value& array, std::string_view wanted) {
  const tunewick::json::Array* items = array.as_array();
  if (!items) return false;
  for (const Value& item : *items) {
    if (const std::string* s = item.as_string(); s && *s == wanted) return true;
  }
  return false;
}

// lstat looks at the link itself, not at what it points to. A path that does not exist counts as
// no link, which lets install test paths the download has yet to create.
bool is_link(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// A download key of the package, else of the family's package defaults.
const Value* download_value(const Value& package, const Value& model_spec, std::string_view key) {
  const Value* own = package["download"].find(key);
  if (own && own->is_string()) return own;
  // Also reached when the package's own key is present but not a string. The result may be null or
  // of another type, so parse_package tests it before use.
  return model_spec["package_defaults"]["download"].find(key);
}

// The model path inside the package folder, when the package has one.
std::optional<fs::path> model_path(std::string_view family, const Value& package, const fs::path& folder,
                                   const std::vector<std::pair<std::string, std::string>>& files) {
  // This family is launched from the first .gguf file whose package path begins with "dit"; its
  // other .gguf files do not make the choice ambiguous, as they would below.
  if (family == "minimax_h3") {
    for (const auto& [repository_path, inside] : files) {
      if (ends_with(inside, ".gguf") && starts_with(inside, "dit")) return folder / inside;
    }
    return std::nullopt;
  }
  std::optional<fs::path> only;
  int ggufs = 0;
  for (const auto& [repository_path, inside] : files) {
    if (ends_with(inside, ".gguf")) {
      ++ggufs;
      only = folder / inside;
    }
  }
  // One .gguf file is itself the model. With none or several, a safetensors package is addressed
  // by its folder, and any other package has no path, which leaves it without a recipe.
  if (ggufs == 1) return only;
  if (tunewick::json::text_is(package, "format", "safetensors")) return folder;
  return std::nullopt;
}

std::vector<std::string> voices(const std::vector<std::pair<std::string, std::string>>& files) {
  std::vector<std::string> names;
  for (const auto& [repository_path, inside] : files) {
    fs::path path(inside);
    // Only the immediate parent folder counts: "x/embeddings/one.safetensors" gives the voice
    // "one", while a file one level deeper gives nothing.
    if (path.parent_path().filename() == "embeddings" && ends_with(inside, ".safetensors")) {
      names.push_back(path.stem().string());
    }
  }
  return names;
}

bool needs_extra_input(const Value& model_spec) {
  const tunewick::json::Array* options = model_spec["options"]["request"].as_array();
  if (!options) return false;
  for (const Value& option : *options) {
    if (option["required"].as_bool() != std::optional<bool>(true)) continue;
    const std::string* name = option["name"].as_string();
    // A required option without a readable name also counts as extra input, since nothing shows
    // that the desktop could fill it.
    if (!name || !among(kGivenInputs, *name)) return true;
  }
  return false;
}

// Each test can veto on its own. A refusal does not drop the package: add_package still makes its
// entry, but without a recipe, and the card says download_only.
bool launchable_task(std::string_view task, std::string_view family, std::string_view id, const Value& package,
                     const Value& model_spec, bool has_voices) {
  if (task == "other") return false;
  if (needs_extra_input(model_spec)) return false;
  if (pocket(family) && !has_voices) return false;
  if (tunewick::json::text_is(package, "format", "rknn")) return false;
  if (among(kUnlaunchable, family)) return false;
  if (family == "qwen3_tts" && contains(id, "_base_")) return false;
  return true;
}

// What one package is, before its tasks make entries of it.
struct Parsed {
  std::string family;
  std::string id;
  std::string repository;
  std::string revision;
  // Either empty or ending in exactly one "/", so cutting it off a repository path leaves no
  // leading slash.
  std::string prefix;
  std::vector<std::pair<std::string, std::string>> files;
};

// Accepts a package whole or not at all: one bad field or one bad file path returns none, and
// add_package then adds nothing for it.
std::optional<Parsed> parse_package(const Value& model_spec, const Value& package) {
  const std::string* family = model_spec["family"].as_string();
  const std::string* id = package["id"].as_string();
  const std::string* target = package["target_directory"].as_string();
  if (!family || !id || !target) return std::nullopt;
  // The three keys are resolved separately, so a package may override the revision, say, and still
  // inherit the repository and kind from its family.
  const Value* repo = download_value(package, model_spec, "repo");
  const Value* revision = download_value(package, model_spec, "revision");
  const Value* kind = download_value(package, model_spec, "kind");
  if (!repo || !repo->is_string()) return std::nullopt;
  if (!kind || !kind->is_string() || *kind->as_string() != "huggingface_snapshot") return std::nullopt;
  Parsed parsed{*family, *id, *repo->as_string(), "main", "", {}};
  if (revision && revision->is_string() && !revision->as_string()->empty()) parsed.revision = *revision->as_string();
  // These values end up in file paths and in the hub address. Checking the target here is what
  // keeps the package folder below "packages" when add_package joins the two.
  if (!tunewick::settings::valid_audiocpp_id(parsed.id) || !relative(*target) || !relative(parsed.repository) ||
      !relative(parsed.revision)) {
    return std::nullopt;
  }
  for (char c : parsed.repository) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '.' || c == '/' || c == '_';
    if (!ok) return std::nullopt;
  }
  // "onnx", "onnx/" and "onnx//" all give the prefix "onnx/"; a missing value, "/" and "." give
  // none.
  std::string strip = package["strip_prefix"].is_string() ? *package["strip_prefix"].as_string() : std::string();
  while (!strip.empty() && strip.back() == '/') strip.pop_back();
  if (!strip.empty() && strip != ".") parsed.prefix = strip + "/";
  const tunewick::json::Array* files = package["files"].as_array();
  if (!files || files->empty()) return std::nullopt;
  for (const Value& file : *files) {
    const std::string* path = file.as_string();
    // With the prefix "onnx/", the path "onnx/model.gguf" is stored as the pair
    // ("onnx/model.gguf", "model.gguf"). The prefix needs no check of its own, because it must
    // begin a path that passes relative, and an empty file list was refused above.
    if (!path || !starts_with(*path, parsed.prefix) || !relative(*path)) return std::nullopt;
    std::string inside = path->substr(parsed.prefix.size());
    if (!relative(inside)) return std::nullopt;
    parsed.files.emplace_back(*path, std::move(inside));
  }
  return parsed;
}

Value card_of(const Parsed& parsed, const Value& model_spec, const Value& package, std::string_view task,
              const std::optional<std::uint64_t>& size, std::string_view backend, bool download_only) {
  // A field the spec lacks is set to null instead of being left out, so each card has the same
  // keys.
  auto or_null = [](const Value* v) { return v ? *v : Value(); };
  Value card = Value::object();
  card.set("kind", task);
  card.set("family", parsed.family);
  card.set("title", or_null(model_spec.find("display_name")));
  card.set("status", or_null(model_spec.find("status")));
  card.set("languages", or_null(model_spec.find("languages")));
  card.set("package", parsed.id);
  card.set("size", size ? Value(static_cast<unsigned long long>(*size)) : Value());
  card.set("label", or_null(package.find("display_name")));
  card.set("format", or_null(package.find("format")));
  card.set("backend", backend);
  card.set("repo", parsed.repository);
  bool recommended = false;
  // A package named by the family decides alone: once recommended_package is a string, the
  // package's own default flag is not consulted, even if it is true.
  if (const std::string* named = model_spec["ui"]["recommended_package"].as_string()) {
    recommended = *named == parsed.id;
  } else if (auto flag = package["default"].as_bool()) {
    recommended = *flag;
  }
  card.set("recommended", recommended);
  card.set("download_only", download_only);
  bool gated = false;
  // The package's own value wins even when it is false; the family default counts only if the
  // package gives no boolean.
  if (auto own = package["download"]["gated"].as_bool()) {
    gated = *own;
  } else if (auto fallback = model_spec["package_defaults"]["download"]["gated"].as_bool()) {
    gated = *fallback;
  }
  card.set("gated", gated);
  return card;
}

}  // namespace

// One malformed entry fails the whole index, so a caller never works with a partly filled one.
Result<Index> parse_index(std::string_view text) {
  auto document = tunewick::json::parse(text);
  if (!document) return fail(std::move(document.error()));
  Index index;
  const std::string* repository = (*document)["repository"].as_string();
  const std::string* revision = (*document)["revision"].as_string();
  const tunewick::json::Object* files = (*document)["files"].as_object();
  if (!repository || !revision || !files) return fail("A weights index names its repository, revision and files");
  index.repository = *repository;
  index.revision = *revision;
  for (const auto& [path, entry] : *files) {
    const tunewick::json::Array* pair = entry.as_array();
    // The order of these tests matters: the element count must be known to be two before either
    // element is read, and the dereferences after the check rely on both type tests.
    if (!pair || pair->size() != 2 || !(*pair)[0].as_u64() || !(*pair)[1].is_string()) {
      return fail(fmt::format("The weights index entry of {} is not [size, digest]", path));
    }
    index.files[path] = {*(*pair)[0].as_u64(), *(*pair)[1].as_string()};
  }
  return index;
}

const Index& builtin_index() {
  // The lambda runs on the first call only, and the returned reference stays valid afterwards,
  // which lets the functions that take an index use it as their default argument.
  static const Index index = [] {
    auto parsed = parse_index(index_text());
    if (!parsed) {
      std::fprintf(stderr, "embedded GGUF index: %s\n", parsed.error().chain_text().c_str());
      std::abort();
    }
    return std::move(*parsed);
  }();
  return index;
}

// "a/b.gguf" passes; "/a", "a/", "a//b" and "../a" fail, each through an empty or dotted piece. A
// joined path therefore cannot climb out of its folder by its text alone; links are a separate
// matter, which install checks.
bool relative(std::string_view path) {
  if (path.empty() || contains(path, ":") || contains(path, "\\")) return false;
  for (const std::string& piece : split(path, '/')) {
    if (piece.empty() || piece == "." || piece == "..") return false;
  }
  return true;
}

std::optional<std::string> pinned(std::string_view id) {
  for (const auto& [package, key] : kPinned) {
    if (package == id) return std::string(key);
  }
  return std::nullopt;
}

// The result is never empty, and its order is fixed here, not taken from the spec. If a spec lists
// music and sfx, an id containing "_small_sfx_" yields only "sfx", and one containing
// "_small_music_" only "music".
std::vector<std::string> tasks(const Value& model_spec, std::string_view id) {
  const std::string* family = model_spec["family"].as_string();
  if (family && among(kOtherFamilies, *family)) return {"other"};
  const Value& listed = model_spec["tasks"];
  std::vector<std::string> found;
  if (has_string(listed, "music") && !contains(id, "_small_sfx_")) found.push_back("music");
  if (has_string(listed, "tts")) found.push_back("tts");
  if (has_string(listed, "sfx") && !contains(id, "_small_music_")) found.push_back("sfx");
  if (found.empty()) found.push_back("other");
  return found;
}

std::optional<std::pair<std::string, std::vector<RemoteFile>>> indexed(
    std::string_view repository, std::string_view revision, const std::vector<std::pair<std::string, std::string>>& files,
    const Index& index) {
  // "main" is accepted as well as the exact revision, but the result names the index's revision. A
  // single path absent from the index gives none for the whole package, so sizes and digests from
  // two sources are never mixed.
  if (repository != index.repository || (revision != "main" && revision != index.revision)) return std::nullopt;
  std::vector<RemoteFile> found;
  for (const auto& [repository_path, inside] : files) {
    auto entry = index.files.find(repository_path);
    if (entry == index.files.end()) return std::nullopt;
    RemoteFile file;
    // The lookup uses the repository path, but the file carries the package path, which is where
    // it belongs below the package folder.
    file.path = inside;
    file.size = entry->second.first;
    if (entry->second.second.size() == 64) file.sha256 = entry->second.second;
    if (entry->second.second.size() == 40) file.git_oid = entry->second.second;
    found.push_back(std::move(file));
  }
  return std::make_pair(index.revision, std::move(found));
}

// The parts common to all tasks are worked out once in entry and copied for each task. An entry
// already in the map under the same key is replaced.
void add_package(Map& map, const Value& model_spec, const Value& package, std::string_view backend,
                 const Index& index) {
  auto parsed = parse_package(model_spec, package);
  if (!parsed) return;
  Package entry;
  entry.repository = parsed->repository;
  entry.revision = parsed->revision;
  entry.files = parsed->files;
  std::optional<std::uint64_t> size;
  if (auto found = indexed(parsed->repository, parsed->revision, parsed->files, index)) {
    // Replaces a moving name such as "main" with the revision that the index's sizes and digests
    // describe.
    entry.revision = found->first;
    std::uint64_t total = 0;
    for (const RemoteFile& file : found->second) total += file.size;
    size = total;
    entry.indexed = std::move(found->second);
  }
  // The hub address takes the prefix after the revision; Hub::url encodes
  // each of their segments.
  entry.fetch_revision = entry.revision + "/" + parsed->prefix;
  while (!entry.fetch_revision.empty() && entry.fetch_revision.back() == '/') entry.fetch_revision.pop_back();
  // The dereference relies on parse_package having refused packages whose target_directory is not
  // a string.
  entry.folder = fs::path("packages") / *package["target_directory"].as_string();
  auto path = model_path(parsed->family, package, entry.folder, parsed->files);
  std::vector<std::string> names = pocket(parsed->family) ? voices(parsed->files) : std::vector<std::string>{};
  const tunewick::json::Array* modes = model_spec["modes"].as_array();
  // Streaming is chosen only when the spec has a list of modes without "offline" in it; with no
  // list the recipe says "offline".
  const bool streaming = modes && !has_string(model_spec["modes"], "offline");

  for (const std::string& task : tasks(model_spec, parsed->id)) {
    std::string key = pinned(parsed->id).value_or(fmt::format("cpp-{}-{}", task, parsed->id));
    // The key becomes the recipe's file name, so it is checked again now that the task has been
    // added to the id. A key that fails loses this task only.
    if (!tunewick::settings::valid_audiocpp_id(key)) continue;
    const bool can_launch =
        launchable_task(task, parsed->family, parsed->id, package, model_spec, !names.empty());
    // With a "cuda" manifest, a music package gets "cuda" but a tts package gets "cpu", unless its
    // family is minimax_h3. The card shows the same value as the recipe.
    std::string recipe_backend =
        task == "tts" && parsed->family != "minimax_h3" ? std::string("cpu") : std::string(backend);
    Package made = entry;
    // Both conditions are needed: a task may be launchable while the files give no clear model
    // path. The path written is relative and starts with "packages".
    if (can_launch && path) {
      Value recipe = Value::object();
      recipe.set("family", parsed->family);
      recipe.set("kind", task);
      recipe.set("mode", streaming ? "streaming" : "offline");
      recipe.set("path", path->string());
      recipe.set("backend", recipe_backend);
      if (pocket(parsed->family)) {
        Value list = Value::array();
        for (const std::string& name : names) list.push_back(name);
        recipe.set("voices", std::move(list));
      }
      made.recipe = std::move(recipe);
    }
    // Must follow the recipe step, because the card's download_only flag is read from whether a
    // recipe was made.
    made.card = card_of(*parsed, model_spec, package, task, size, recipe_backend, !made.recipe);
    map[key] = std::move(made);
  }
}

// Problems with the manifest are returned as errors, while an unreadable or mismatched family spec
// only leaves that family out, so one damaged spec does not empty the catalogue.
Result<Map> load(const fs::path& manifest, const Index& index) {
  auto bytes = tunewick::read_file(manifest);
  if (!bytes) return fail(std::move(bytes.error()).context(fmt::format("Cannot read {}", manifest.string())));
  // read_file succeeded but holds nothing, which is how it reports a missing file; the error is
  // made here so that the caller sees an ordinary "not found".
  if (!*bytes) return fail(Error::system(ENOENT).context(fmt::format("Cannot read {}", manifest.string())));
  auto document = tunewick::json::parse(**bytes);
  if (!document) return fail(std::move(document.error()));
  const std::string* backend = (*document)["backend"].as_string();
  if (!backend) return fail("Missing audio.cpp backend");
  const std::string* revision = (*document)["revision"].as_string();
  if (!revision || !starts_with(*revision, tunewick::audio_install::kPinnedBuild) || !among(kBackends, *backend)) {
    return fail("Incompatible audio.cpp engine");
  }
  const fs::path specs = manifest.parent_path() / "model_specs";
  const std::string* families = (*document)["families"].as_string();
  Map map;
  for (const std::string& family : split(families ? *families : std::string(), ',')) {
    // Checked before the name is used to build the spec's file name below.
    if (!tunewick::settings::valid_audiocpp_id(family)) continue;
    auto text = tunewick::read_file(specs / (family + ".json"));
    if (!text || !*text) continue;
    auto model_spec = tunewick::json::parse(**text);
    if (!model_spec || !tunewick::json::text_is(*model_spec, "family", family)) continue;
    if (const tunewick::json::Array* packages = (*model_spec)["packages"].as_array()) {
      for (const Value& package : *packages) add_package(map, *model_spec, package, *backend, index);
    }
  }
  return map;
}

const Map& catalog() {
  static const Map map = [] {
    auto manifest = tunewick::audio_install::catalog_path();
    if (!manifest) return Map();
    // The reason for a failed load is dropped here; a caller that needs it must call load.
    auto loaded = load(*manifest);
    return loaded ? std::move(*loaded) : Map();
  }();
  return map;
}

// With an empty map each "cpp-" id is refused, while other ids are still accepted.
bool launchable(std::string_view id, const Map& map) {
  if (!starts_with(id, kPrefix)) return true;
  auto found = map.find(std::string(id));
  return found != map.end() && found->second.recipe.has_value();
}

// Nothing is returned unless every "cpp-" id is known and distinct. Repeats are looked for among
// those ids only: another id listed twice is skipped both times.
Result<std::vector<Selection>> select(const fs::path& models, const std::vector<std::string>& ids, const Map& map) {
  std::vector<Selection> selections;
  std::vector<std::string> seen;
  for (const std::string& id : ids) {
    if (!starts_with(id, kPrefix)) continue;
    if (std::find(seen.begin(), seen.end(), id) != seen.end()) return fail("Duplicate audio.cpp selection");
    seen.push_back(id);
    auto found = map.find(id);
    if (found == map.end()) return fail("Unknown audio.cpp package");
    selections.emplace_back(models / "audio.cpp", id, found->second);
  }
  return selections;
}

std::vector<std::string> installed(const fs::path& models, const Map& map) {
  std::vector<std::string> keys;
  std::error_code ec;
  // The error_code form keeps an unreadable folder from throwing; it then counts as nothing
  // installed.
  if (!fs::is_directory(models / "audio.cpp" / "packages", ec)) return keys;
  for (const auto& [key, package] : map) {
    if (!starts_with(key, kPrefix)) continue;
    Selection selection(models / "audio.cpp", key, package);
    auto configured = selection.configured();
    // An error from configured, such as a linked or customised recipe, counts as not installed.
    // For an entry without a recipe, configured is true and the files alone decide.
    if (selection.present() && configured && *configured) keys.push_back(key);
  }
  return keys;
}

void extend(Value& cards, const Map& map) {
  for (const auto& [key, package] : map) {
    if (starts_with(key, kPrefix)) {
      cards.set(key, package.card);
      continue;
    }
    const Value* ready_made = cards.find(key);
    // A pinned package only refines a card that already exists; it never adds one.
    if (!ready_made || ready_made->is_null()) continue;
    // Starts from the package's card, so the ready-made card contributes just its size and
    // backend. Both are copied before cards is changed, since ready_made points into it.
    Value merged = package.card;
    merged.set("size", (*ready_made)["size"]);
    merged.set("backend", (*ready_made)["backend"]);
    cards.set(key, std::move(merged));
  }
}

// Three answers are possible: none for no file, false for different content, true for equal
// content. Callers must keep the first two apart, because only a missing recipe may be written.
Result<std::optional<bool>> recipe_matches(const fs::path& target, const Value& recipe, bool lenient) {
  struct stat st {};
  if (::stat(target.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::optional<bool>();
    return fail(Error::system(errno).context(fmt::format("Cannot examine {}", target.string())));
  }
  if (!S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) > kMaxRecipe) return std::optional<bool>(false);
  auto bytes = tunewick::read_file(target);
  if (!bytes) return fail(std::move(bytes.error()).context(fmt::format("Cannot read {}", target.string())));
  // The file went away between the stat and the read, so it is reported as missing.
  if (!*bytes) return std::optional<bool>();
  auto document = tunewick::json::parse(**bytes);
  if (!document) {
    if (lenient) return std::optional<bool>(false);
    return fail(std::move(document.error()).context(fmt::format("Cannot read {}", target.string())));
  }
  return std::optional<bool>(*document == recipe);
}

Status write_recipe(const fs::path& target, const Value& recipe) {
  std::string text = recipe.dump_pretty();
  while (!text.empty() && text.back() == '\n') text.pop_back();
  // The temporary file sits in the target's own folder because a rename cannot cross file systems.
  // mkostemp writes the chosen name over the X's, so the string names the real file from then on.
  std::string temporary = (target.parent_path() / ".tmpXXXXXX").string();
  int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
  if (fd < 0) return fail(Error::system(errno).context(fmt::format("Cannot create a file in {}", target.parent_path().string())));
  // The Error argument is built before this runs, so unlink cannot overwrite the errno it reports.
  auto cleanup = [&](Error error) {
    ::unlink(temporary.c_str());
    return fail(std::move(error));
  };
  Status written = tunewick::write_all(fd, text);
  // Syncing before the rename keeps a crash from leaving the final name on incomplete content.
  if (written) written = tunewick::sync_file(fd);
  ::close(fd);
  if (!written) return cleanup(std::move(written.error()).context(fmt::format("Cannot write {}", temporary)));
  // Never over a file: a recipe that appeared meanwhile is somebody else's.
  if (::renameat2(AT_FDCWD, temporary.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) != 0) {
    // If the target already exists, the rename fails with EEXIST: the target is left alone and
    // only the temporary file is removed.
    return cleanup(Error::system(errno).context(fmt::format("Cannot move the recipe to {}", target.string())));
  }
  return {};
}

fs::path Selection::path() const { return folder_ / (key_ + ".json"); }

Result<bool> Selection::configured() const {
  if (!package_->recipe) return true;
  // This has to come before recipe_matches, whose stat would follow the link.
  if (is_link(path())) return fail("Linked audio.cpp recipe");
  auto matches = recipe_matches(path(), *package_->recipe, false);
  if (!matches) return fail(std::move(matches.error()));
  // False means only that the recipe is missing. Different content is an error instead, so install
  // stops before downloading and does not touch a customised recipe.
  if (!*matches) return false;
  if (**matches) return true;
  return fail(fmt::format("Keeping custom recipe {}", path().string()));
}

// Indexed files must have exactly the size given in the index and may not be links, since lstat
// would show the link. No content is hashed here, which keeps the check cheap enough for listings.
bool Selection::present() const {
  const fs::path folder = package_folder();
  if (package_->indexed) {
    for (const RemoteFile& file : *package_->indexed) {
      struct stat st {};
      const fs::path at = folder / file.path;
      if (::lstat(at.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) != file.size) {
        return false;
      }
    }
    return true;
  }
  for (const auto& [repository_path, inside] : package_->files) {
    struct stat st {};
    const fs::path at = folder / inside;
    // No size is known without the index, so any non-empty regular file will do, even one reached
    // through a link.
    if (::stat(at.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size == 0) return false;
  }
  return true;
}

Result<Preview> Selection::preview() const {
  auto configured_now = configured();
  if (!configured_now) return fail(std::move(configured_now.error()));
  Preview preview;
  preview.key = key_;
  if (*configured_now && present()) {
    preview.sizes_known = true;
    return preview;
  }
  // Sizes stay unknown for this package, since finding them would mean asking the hub, which
  // preview does not do.
  if (!package_->indexed) {
    preview.needs_install = true;
    return preview;
  }
  preview.sizes_known = true;
  for (const RemoteFile& file : *package_->indexed) preview.total += file.size;
  preview.remaining = tunewick::fetch::preview_bytes(package_folder(), *package_->indexed);
  // At this point the flag tells whether the recipe is missing; files still to be fetched show in
  // remaining.
  preview.needs_install = !*configured_now;
  return preview;
}

// An indexed package is answered without a request. Otherwise each file must appear in the hub's
// listing with at least one digest, or the whole plan fails before any download.
Result<std::vector<RemoteFile>> Selection::files_to_fetch(const tunewick::fetch::Hub& hub) const {
  if (package_->indexed) return *package_->indexed;
  auto listing = hub.list();
  if (!listing) return fail(std::move(listing.error()));
  std::vector<RemoteFile> files;
  for (const auto& [repository_path, inside] : package_->files) {
    auto listed = std::find_if(listing->begin(), listing->end(),
                               [&](const RemoteFile& file) { return file.path == repository_path; });
    if (listed == listing->end()) return fail(fmt::format("Missing {} in {}", repository_path, package_->repository));
    if (!listed->sha256 && !listed->git_oid) return fail(fmt::format("Missing digest for {}", repository_path));
    RemoteFile file = *listed;
    file.path = inside;
    files.push_back(std::move(file));
  }
  return files;
}

Status Selection::install(const std::optional<std::string>& token, const std::atomic<bool>& cancel,
                          const tunewick::fetch::ProgressCallback& progress, const tunewick::fetch::Timing& timing) const {
  auto configured_before = configured();
  if (!configured_before) return fail(std::move(configured_before.error()));
  if (*configured_before && present()) return {};
  for (const auto& [repository_path, inside] : package_->files) {
    // Climbs from the file to folder_, testing each step: for "packages/x/a.gguf" that is the
    // file, "x", "packages" and then folder_ itself, because the test comes before the break. The
    // second stop condition ends the climb at a path that is its own parent.
    for (fs::path at = package_folder() / inside;; at = at.parent_path()) {
      if (is_link(at)) return fail(fmt::format("Linked audio.cpp package path: {}", at.string()));
      if (at == folder_ || at == at.parent_path()) break;
    }
  }
  tunewick::fetch::Hub hub = tunewick::fetch::Hub::make(tunewick::fetch::Source::huggingface, token);
  hub.repository = package_->repository;
  // The listing needs the plain revision, because files_to_fetch matches full repository paths.
  // The download then gets fetch_revision, for instance "main/onnx", because the file paths have
  // lost that prefix.
  hub.revision = package_->revision;
  auto files = files_to_fetch(hub);
  if (!files) return fail(std::move(files.error()));
  hub.revision = package_->fetch_revision;
  auto fetched = tunewick::fetch::download(hub, *files, package_folder(), cancel, progress, timing);
  if (!fetched) return fail(std::move(fetched.error()));
  // A recipe that was already in place must not be written again: write_recipe refuses an existing
  // target and would turn a good download into an error.
  if (*configured_before || !package_->recipe) return {};
  return write_recipe(path(), *package_->recipe);
}

}  // namespace tunewick_desktop::audio_catalog
