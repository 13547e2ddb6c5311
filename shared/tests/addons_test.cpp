// The component catalogue: the built-in document and its worker copy,
// selections over a small catalogue of the tests' own, downloads from a hub
// on loopback, and the readiness checks with stand-in interpreters.
#include "shared/catalogue/addons.hpp"

#include <httplib.h>

#include <chrono>
#include <mutex>
#include <optional>
#include <regex>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "shared/tests/http_thread.hpp"
#include "shared/tests/runtime_support.hpp"

namespace tunewick::addons {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::ScopedEnv;
using testing::TempDir;
using testing::write_file;

// The built-in catalogue is the one in force here unless a test names
// another in a child of its own: a TUNEWICK_CATALOGUE_DIR of the terminal
// the tests run in (the README's runs on tiny models name one) goes before
// any test makes the catalogue in force, once for the whole program.
class TheBuiltInCatalogue : public ::testing::Environment {
  // googletest runs this before the first test, and again in each child that a threadsafe death
  // test starts. The NamedCatalogue cases therefore set the variable inside the death statement,
  // after this has removed it.
  void SetUp() override { ::unsetenv("TUNEWICK_CATALOGUE_DIR"); }
};
// The initialiser is what registers the environment, during static initialisation and so ahead of
// main; the pointer itself is not read. googletest owns and deletes the object, so it must not be
// deleted here.
const auto* const built_in_catalogue = ::testing::AddGlobalTestEnvironment(new TheBuiltInCatalogue);

// Every file of the small catalogue holds these three bytes.
constexpr const char* kContent = "abc";

// Parsed on first use and kept for the rest of the program, so the reference stays valid, and the
// catalogue in force is not involved. Tests pass it explicitly to the calls that would otherwise
// use the built-in entries.
const Catalogue& small() {
  static const Catalogue parsed = parse_catalogue(read_file(std::string(FIXTURES_DIR) + "/addons.json")).value();
  return parsed;
}

// Shorthand for selections known to be valid: both results are unwrapped unchecked, so a refused
// size, DiT or VAE belongs in the Make table, which looks at the error.
Orv15 orv(std::string lm, std::vector<std::string> dits, std::string vae = "official") {
  return Orv15::make(lm, dits).value().with_vae(vae).value();
}

// Gives text such as "4B [turbo,sft] official". The DiTs come out in the order dits() holds them,
// so comparing this text also checks their order.
std::string describe(const Orv15& o) {
  std::string dits;
  for (const std::string& d : o.dits()) dits += (dits.empty() ? "" : ",") + d;
  return fmt::format("{} [{}] {}", o.lm(), dits, o.vae());
}

// --- the built-in catalogue ------------------------------------------------------

struct Row {
  // Not unique: both yue2 rows carry the same id, as do both sheetsage2 rows, and selecting that
  // id takes both.
  const char* id;
  const char* directory;
  std::size_t files;
  // The sum of the sizes of the entry's files, not a figure stored in the document. It needs 64
  // bits, since several entries exceed 4 GiB.
  std::uint64_t bytes;
};
// Rows are matched to catalogue entries by position, so a new component goes in at the same place
// here. The number of rows also tells AFolderWithoutOneLeavesTheBuiltInOne that the built-in
// catalogue is in force, and SelectionsTotalTheirEntries repeats some of these sizes.
constexpr Row kRows[] = {
    {"yue2", "yue2", 4, 7'264'069'934},
    {"yue2", "yue2/vae", 2, 530'514'098},
    {"sheetsage2", "sheetsage2/SheetSage2", 29, 229'007'677},
    {"sheetsage2", "sheetsage2/MERT-v2-FullSong", 7, 2'529'855'797},
    {"4B", "orv15/orvane-5Hz-lm-4B", 11, 8'426'078'220},
    {"0.6B", "orv15/orvane-5Hz-lm-0.6B", 9, 1'372'695'114},
    {"shared", "orv15", 9, 1'207'471'006},
    {"velkvae", "orv15/velkvae", 2, 674'822'281},
    {"official-vae", "orv15", 2, 337'431'813},
    {"turbo", "orv15", 3, 4'791'668'787},
    {"sft", "orv15/orvane-v15-sft", 3, 4'791'668'759},
    {"xl-turbo", "orv15/orvane-v15-xl-turbo", 7, 19'953'255'597},
    {"xl-sft", "orv15/orvane-v15-xl-sft-diffusers", 12, 9'976'694'929},
    {"orv10", "orv10", 11, 8'275'790'207},
};

TEST(BuiltIn, ListsEveryComponentInOrderWithItsSize) {
  const Catalogue& catalogue = components();
  // Fatal on purpose: the loop runs to the catalogue's size and indexes kRows with the same
  // counter, so a longer catalogue would read past the table.
  ASSERT_EQ(catalogue.size(), std::size(kRows));
  for (std::size_t i = 0; i < catalogue.size(); ++i) {
    const Component& c = catalogue[i];
    std::uint64_t bytes = 0;
    for (const auto& f : c.files) bytes += f.size;
    // Comparing one formatted line per entry makes a failure show the id, folder, file count and
    // total together, which is what has to be copied into kRows after an intended change.
    EXPECT_EQ(fmt::format("{} {} {} {}", c.id, c.directory, c.files.size(), bytes),
              fmt::format("{} {} {} {}", kRows[i].id, kRows[i].directory, kRows[i].files, kRows[i].bytes))
        << "entry " << i + 1;
  }
  // The family's main repository serves the shared text encoder, the
  // official VAE and the turbo DiT at one revision.
  EXPECT_EQ(catalogue[6].repository, catalogue[8].repository);
  EXPECT_EQ(catalogue[6].repository, catalogue[9].repository);
  EXPECT_EQ(catalogue[6].revision, catalogue[9].revision);
  std::set<std::string> repositories;
  for (const Component& c : catalogue) repositories.insert(c.repository);
  // Three entries (shared, official-vae and turbo) use one repository, so 14 entries give 12
  // distinct names. Another entry that reuses a repository changes the 2.
  EXPECT_EQ(repositories.size(), catalogue.size() - 2) << "every other entry names its own repository";
}

// Exact length and lower case only: "AB" fails for length 2 although it is valid hexadecimal. An
// empty text passes only for length 0.
bool hex(const std::string& text, std::size_t length) {
  return text.size() == length && text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

TEST(BuiltIn, EntriesAndFilesHaveTheDocumentsShape) {
  // With this option a repeated key fails the parse, so it cannot slip through the key checks
  // below.
  auto document = json::parse(catalogue_text(), {.reject_duplicate_keys = true});
  ASSERT_TRUE(document);
  std::vector<std::string> wheels;
  for (const json::Value& entry : *document->as_array()) {
    std::vector<std::string> keys;
    for (const auto& [key, value] : *entry.as_object()) keys.push_back(key);
    // Compares a sequence, not a set: the keys must also stand in this order in the document,
    // which works because the parsed object keeps insertion order.
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "repository", "revision", "directory", "files"}));
    EXPECT_TRUE(hex(*entry["revision"].as_string(), 40)) << entry["directory"].dump();
    EXPECT_NE(entry["repository"].as_string()->find('/'), std::string::npos);
    for (const json::Value& file : *entry["files"].as_array()) {
      const std::string& path = *file["path"].as_string();
      // Three keys, of which path and size are two, leave room for a single digest; the check
      // below then settles which kind it is. An entry with both digests has four keys and stops
      // the test here.
      ASSERT_EQ(file.size(), 3u) << path << ": path, size and exactly one digest";
      EXPECT_TRUE(file["size"].is_integer()) << path;
      const json::Value* sha = file.find("sha256");
      const json::Value* oid = file.find("git_oid");
      // A sha256 must have 64 digits; without one, a git_oid of 40 is required. When neither key
      // exists, oid is null and the && yields false before it is dereferenced.
      EXPECT_TRUE(sha ? hex(*sha->as_string(), 64) : oid && hex(*oid->as_string(), 40)) << path;
      // The length test asks for at least one character before the suffix. The folder is put in
      // front so that the expectation below pins where the wheel lies as well as its name.
      if (path.size() > 4 && path.ends_with(".whl")) wheels.push_back(*entry["directory"].as_string() + "/" + path);
    }
  }
  // Exactly one wheel is expected in the whole document, so a new version of it or a second wheel
  // has to be entered here too.
  EXPECT_EQ(wheels, (std::vector<std::string>{"yue2/yue2_infer-0.1.5-py3-none-any.whl"}));
}

TEST(BuiltIn, TheWorkerCarriesTheSameBytes) {
  const std::string root = SOURCE_ROOT;
  const std::string programs = read_file(root + "/data/addons.json");
  // Without this, two empty files would compare equal below and the test would pass with nothing
  // in them.
  ASSERT_FALSE(programs.empty());
  EXPECT_EQ(read_file(root + "/worker/tunewick/data/addons.json"), programs);
  EXPECT_EQ(std::string(catalogue_text()), programs) << "the compiled-in copy is stale";
}

// The catalogue in force is made once per process: each case runs in a
// child of its own, started afresh, so that none sees another's. The child
// runs the test again from its start and ends without running destructors,
// so it works in the folder its parent made (named in the environment it
// inherits) rather than make one that nobody would remove.
class NamedCatalogue : public ::testing::Test {
 protected:
  // Its presence is what tells a child from its parent: the parent finds it unset and sets it, the
  // child inherits it.
  static constexpr const char* kParentsFolder = "TUNEWICK_TEST_CATALOGUE_FOLDER";
  void SetUp() override {
    // In this style the child executes the test program anew instead of continuing from a fork, so
    // it has not yet made any catalogue the one in force, whatever ran earlier in the parent.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Taken in the child: it adopts the parent's folder and leaves made_ empty, so there is one
    // folder per test and the parent alone owns it.
    if (const char* made = std::getenv(kParentsFolder)) {
      folder = made;
      return;
    }
    made_.emplace();
    folder = made_->path();
    // Has to happen before the death statement, as the child gets its environment when it is
    // started there. The variable must also be gone again when the fixture ends, or the next case
    // in this process would take itself for a child.
    env_.set(kParentsFolder, folder.string());
  }
  fs::path folder;

 private:
  // Declared before env_, so it is destroyed after it: the variable is dealt with while the folder
  // it names still exists.
  std::optional<TempDir> made_;
  ScopedEnv env_;
};

// The child repeats the write and then reports through its exit code: 0 only if both the number of
// entries and the first repository match the fixture. small() reads the fixture directly, so the
// comparison does not depend on the variable under test.
TEST_F(NamedCatalogue, ReplacesTheBuiltInOne) {
  write_file(folder / "addons.json", read_file(std::string(FIXTURES_DIR) + "/addons.json"));
  EXPECT_EXIT(
      {
        ::setenv("TUNEWICK_CATALOGUE_DIR", folder.c_str(), 1);
        std::exit(components().size() == small().size() && components()[0].repository == small()[0].repository ? 0
                                                                                                               : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// The folder exists but is empty. Naming it must not be an error, and the child sees as many
// entries as kRows has rows.
TEST_F(NamedCatalogue, AFolderWithoutOneLeavesTheBuiltInOne) {
  EXPECT_EXIT(
      {
        ::setenv("TUNEWICK_CATALOGUE_DIR", folder.c_str(), 1);
        std::exit(components().size() == std::size(kRows) ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// The id is a number, so the document is valid JSON but not a valid catalogue. The pattern is
// matched against the child's standard error and wants the full path of the file, including the
// temporary folder's name, besides the position of the bad entry.
TEST_F(NamedCatalogue, OneThatDoesNotParseStopsTheProgramNamingIt) {
  write_file(folder / "addons.json", "[{\"id\": 3}]");
  EXPECT_DEATH(
      {
        ::setenv("TUNEWICK_CATALOGUE_DIR", folder.c_str(), 1);
        components();
      },
      "model inventory .*tunewick-test-[0-9a-f]+/addons\\.json: catalogue entry 0 has no text id");
}

TEST(BuiltIn, SelectionsTotalTheirEntries) {
  Addons yue2;
  yue2.yue2 = true;
  // Both entries with the id yue2 count: 7,264,069,934 + 530,514,098 = 7,794,584,032 bytes.
  EXPECT_EQ(yue2.bytes(), 7'264'069'934u + 530'514'098u);
  EXPECT_EQ(yue2.directories(), (std::vector<std::string>{"yue2", "yue2/vae"}));
  Addons turbo;
  turbo.orv15 = orv("4B", {"turbo"});
  // The selection takes four entries: 4B, shared, official-vae and turbo. The last three lie in
  // orv15, so two folders remain, while the byte total below still adds up all four.
  EXPECT_EQ(turbo.directories(), (std::vector<std::string>{"orv15/orvane-5Hz-lm-4B", "orv15"}))
      << "three entries share orv15, which is listed once";
  EXPECT_EQ(turbo.bytes(), 8'426'078'220u + 1'207'471'006u + 337'431'813u + 4'791'668'787u);
  EXPECT_EQ(Addons{}.bytes(), 0u);
}

// --- the 1.5-generation selection ---------------------------------------------------

struct MakeCase {
  std::string name;
  std::string lm;
  std::vector<std::string> dits;
  std::string vae;
  // One field serves both outcomes, since no description made by describe() looks like an error
  // text.
  std::string expected;  // describe() or the error
};
// googletest finds this by argument-dependent lookup and prints the case's name in failures
// instead of the bytes of the struct.
void PrintTo(const MakeCase& c, std::ostream* os) { *os << c.name; }
class Make : public ::testing::TestWithParam<MakeCase> {};

// make() judges the size and the DiTs, and with_vae() runs only if that succeeded, so the first
// error is the one reported. SizeFirst shows the order: "8B" with no DiT is wrong twice, yet the
// size is what gets named.
TEST_P(Make, ChecksSizeThenDitsThenVae) {
  const MakeCase& c = GetParam();
  auto made = Orv15::make(c.lm, c.dits);
  if (made) made = made->with_vae(c.vae);
  EXPECT_EQ(made ? describe(*made) : made.error().chain_text(), c.expected);
}

// DitsInFixedOrder passes xl-sft, turbo, sft and gets turbo, sft, xl-sft; a DiT given twice is
// kept once. "Official" is refused because names are compared with case. The case names become
// part of the test names, so they must be unique and consist of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Table, Make,
    ::testing::Values(MakeCase{"NoDit", "4B", {}, "official", "Select at least one Orvane DiT"},
                      MakeCase{"SizeFirst", "8B", {}, "official", "Unknown Orvane LM"},
                      MakeCase{"UnknownDit", "0.6B", {"sft", "big"}, "official", "Unknown Orvane DiT"},
                      MakeCase{"DitsInFixedOrder", "4B", {"xl-sft", "turbo", "sft"}, "velkvae",
                               "4B [turbo,sft,xl-sft] velkvae"},
                      MakeCase{"TwiceIsOnce", "4B", {"sft", "sft"}, "official", "4B [sft] official"},
                      MakeCase{"UnknownVae", "4B", {"sft"}, "Official", "Unknown Orvane VAE"}),
    [](const auto& info) { return info.param.name; });

struct LaunchCase {
  std::string name;
  std::string launch;
  std::string expected;  // describe(), "none" or the error
};
void PrintTo(const LaunchCase& c, std::ostream* os) { *os << c.name; }
class FromLaunch : public ::testing::TestWithParam<LaunchCase> {};

// from_launch() has three outcomes: an error, success without a selection because another model is
// chosen, and success with one. Hence the double dereference, first of the result and then of the
// optional.
TEST_P(FromLaunch, ReadsTheSavedChoices) {
  auto launch = json::parse(GetParam().launch);
  ASSERT_TRUE(launch);
  auto selection = Orv15::from_launch(*launch);
  EXPECT_EQ(!selection ? selection.error().chain_text() : *selection ? describe(**selection) : "none",
            GetParam().expected);
}

// Absent fields fall back to 4B, xl-sft and official. A VAE that is not text counts as absent, but
// an unknown text is an error. OtherModel carries an orv_lm of "2B" that would be refused for
// orvane-1.5; it goes unexamined because the model is looked at first.
INSTANTIATE_TEST_SUITE_P(
    Table, FromLaunch,
    ::testing::Values(
        LaunchCase{"Defaults", R"({"model":"orvane-1.5"})", "4B [xl-sft] official"},
        LaunchCase{"Saved", R"({"model":"orvane-1.5","orv_lm":"0.6B","orv_dit":"turbo","orv_vae":"velkvae"})",
                   "0.6B [turbo] velkvae"},
        LaunchCase{"VaeNotText", R"({"model":"orvane-1.5","orv_vae":3})", "4B [xl-sft] official"},
        LaunchCase{"VaeUnknown", R"({"model":"orvane-1.5","orv_vae":"x"})", "Unknown Orvane VAE"},
        LaunchCase{"LmUnknown", R"({"model":"orvane-1.5","orv_lm":"2B"})", "Unknown Orvane LM"},
        LaunchCase{"DitUnknown", R"({"model":"orvane-1.5","orv_dit":"xl"})", "Unknown Orvane DiT"},
        LaunchCase{"OtherModel", R"({"model":"orvane-1.0","orv_lm":"2B"})", "none"},
        LaunchCase{"Empty", "{}", "none"}, LaunchCase{"Null", "null", "none"}),
    [](const auto& info) { return info.param.name; });

TEST(Orv15, BelongsAndCompares) {
  // Every id tried below is either part of this selection or an alternative to one of its parts,
  // apart from shared, which comes with it unasked, and orv10, which belongs to another family.
  Orv15 velk = orv("0.6B", {"sft"}, "velkvae");
  EXPECT_TRUE(velk.contains("shared"));
  EXPECT_TRUE(velk.contains("velkvae"));
  EXPECT_FALSE(velk.contains("official-vae"));
  EXPECT_TRUE(velk.contains("0.6B"));
  EXPECT_FALSE(velk.contains("4B"));
  EXPECT_TRUE(velk.contains("sft"));
  EXPECT_FALSE(velk.contains("turbo"));
  EXPECT_FALSE(velk.contains("orv10"));
  // Equal although the DiTs were given in different orders, because make() stores them in its
  // fixed order. A different VAE or size makes two selections unequal.
  EXPECT_TRUE(orv("4B", {"sft", "turbo"}) == orv("4B", {"turbo", "sft"}));
  EXPECT_FALSE(orv("4B", {"sft"}) == orv("4B", {"sft"}, "velkvae"));
  EXPECT_FALSE(orv("4B", {"sft"}) == orv("0.6B", {"sft"}));
}

// --- selections over the small catalogue ---------------------------------------------

// Writes every file of the selection with the catalogue's content.
void install(const fs::path& models, const Addons& selection) {
  // Writes the same three bytes everywhere, which satisfies size and digest checks alike as long
  // as the fixture describes kContent for each file. Only selected entries are written, so a test
  // can leave one component out.
  for (const Component& c : small()) {
    if (!selection.selects(c)) continue;
    for (const auto& f : c.files) write_file(models / c.directory / f.path, kContent);
  }
}

TEST(Selection, SharedIdsTravelTogether) {
  Addons yue2;
  yue2.yue2 = true;
  EXPECT_EQ(yue2.directories(small()), (std::vector<std::string>{"yue2", "yue2/vae"}));
  Addons sheet;
  sheet.sheetsage2 = true;
  EXPECT_EQ(sheet.directories(small()),
            (std::vector<std::string>{"sheetsage2/SheetSage2", "sheetsage2/MERT-v2-FullSong"}));
  Addons all;
  all.orv15 = orv("0.6B", {"xl-sft", "sft"}, "velkvae");
  all.orv10 = true;
  // Folders follow the catalogue's order and not the order of the request: xl-sft was named before
  // sft but is listed after it, and orv10 comes last.
  EXPECT_EQ(all.directories(small()),
            (std::vector<std::string>{"orv15/orvane-5Hz-lm-0.6B", "orv15", "orv15/velkvae", "orv15/orvane-v15-sft",
                                      "orv15/orvane-v15-xl-sft-diffusers", "orv10"}));
  // Six entries are selected, each with one file of three bytes, 18 in all.
  EXPECT_EQ(all.bytes(small()), 6u * 3u);
}

TEST(Selection, PresenceBySizeButOfferByDigest) {
  TempDir dir;
  const fs::path models = dir / "models";
  Addons selection;
  selection.orv15 = orv("4B", {"turbo"});
  EXPECT_TRUE(Addons{}.files_present(models, small())) << "nothing selected is present";
  EXPECT_FALSE(selection.files_present(models, small()));

  install(models, selection);
  EXPECT_TRUE(selection.files_present(models, small()));
  std::vector<std::string> folders{"lm"};
  // The pair is the size of the whole selection and the part of it still to be fetched. Four
  // entries of three bytes make 12, and nothing is left because every digest matches. Folders are
  // appended to the caller's list, so "lm" stays in front.
  EXPECT_EQ(selection.offer(models, folders, small()), std::make_pair(std::uint64_t{12}, std::uint64_t{0}));
  EXPECT_EQ(folders, (std::vector<std::string>{"lm", "orv15/orvane-5Hz-lm-4B", "orv15"}));

  // The right size with the wrong bytes passes the quick check only.
  write_file(models / "orv15/vae/config.json", "abd");
  folders.clear();
  EXPECT_TRUE(selection.files_present(models, small()));
  // "abd" has the right length but another digest, so this one file's three bytes are due again,
  // while files_present() above still says yes.
  EXPECT_EQ(selection.offer(models, folders, small()).second, 3u);
  // Another size, or a folder in the file's place, is absent.
  fs::remove(models / "orv15/vae/config.json");
  // The file had to be removed first, since a directory cannot be created over it. An existing
  // path is thus not enough for presence: it must be a file.
  fs::create_directories(models / "orv15/vae/config.json");
  EXPECT_FALSE(selection.files_present(models, small()));
  fs::remove(models / "orv15/vae/config.json");
  // Four bytes where the catalogue says three, so the size check alone rejects it.
  write_file(models / "orv15/vae/config.json", "abcd");
  EXPECT_FALSE(selection.files_present(models, small()));
}

// --- downloads ---------------------------------------------------------------------------

// A hub with the Hugging Face file interface: every file of every repository
// is kContent, except repositories it is told to refuse.
class Hub {
 public:
  Hub() {
    // The groups capture repository, revision and file path. A revision that is not 40 lower-case
    // hexadecimal digits does not match, so such a request gets the server's own 404 and does not
    // appear in seen().
    server_.Get(R"(/(.+)/resolve/([0-9a-f]{40})/(.*))", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mutex_);
      // Recorded before the refusal is decided, so seen() lists refused requests as well.
      seen_.push_back(req.path);
      if (refused_.count(req.matches[1].str())) {
        res.status = 404;
        return;
      }
      res.set_content(kContent, "application/octet-stream");
    });
    // Binding comes before the thread starts, so the port is known and endpoint() is usable as
    // soon as the constructor returns. The system picks a free port, which keeps test programs
    // running side by side apart.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = tunewick::test_support::listen_in_thread(server_);
  }
  // stop() makes the listening call return, so that join() can finish; destroying a joinable
  // std::thread would end the program. Both must happen here, before the members go, because the
  // handler uses mutex_, seen_ and refused_, which are destroyed ahead of server_.
  ~Hub() {
    server_.stop();
    thread_.join();
  }
  std::string endpoint() const { return "http://127.0.0.1:" + std::to_string(port_); }
  void refuse(std::string repository) {
    std::lock_guard lock(mutex_);
    refused_.insert(std::move(repository));
  }
  // Returns a copy made under the lock, as the server's threads may still be adding to the list.
  std::vector<std::string> seen() {
    std::lock_guard lock(mutex_);
    return seen_;
  }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mutex_;
  std::vector<std::string> seen_;
  std::set<std::string> refused_;
};

// Points downloads at the given endpoint and hides the login of whoever runs the tests: both token
// variables are removed, and HF_HOME names a folder that holds none. Tests add variables of their
// own through env, which is declared after dir and so destroyed before it.
struct HubEnv {
  TempDir dir;
  ScopedEnv env;
  explicit HubEnv(const std::string& endpoint) {
    env.set("HF_ENDPOINT", endpoint);
    env.set("HF_TOKEN", std::nullopt);
    env.set("HF_TOKEN_PATH", std::nullopt);
    env.set("HF_HOME", (dir / "hf").string());
  }
};

// Forty hexadecimal digits, as the hub's route demands, and the revision that the requests
// expected below must carry.
const std::string kRevision(40, 'a');

TEST(Download, EntryByEntryWithFolderNamedProgress) {
  Hub hub;
  HubEnv env(hub.endpoint());
  const fs::path models = env.dir / "models";
  Addons selection;
  selection.orv15 = orv("4B", {"sft"});
  std::vector<std::string> reported;
  std::atomic<bool> stop{false};
  auto done = selection.download(models, std::nullopt, stop,
                                 [&](const fetch::Progress& p) {
                                   // Progress arrives repeatedly for one file, so a name is
                                   // recorded only when it differs from the last one.
                                   if (reported.empty() || reported.back() != p.file) reported.push_back(p.file);
                                 },
                                 small());
  ASSERT_TRUE(done) << done.error().chain_text();
  EXPECT_TRUE(selection.files_present(models, small()));
  // The exact list shows that entries are fetched one after another in catalogue order and each
  // file once. o/orvane appears twice because the text encoder and the official VAE are separate
  // entries of that repository.
  EXPECT_EQ(hub.seen(), (std::vector<std::string>{"/o/lm-4b/resolve/" + kRevision + "/config.json",
                                                  "/o/orvane/resolve/" + kRevision + "/Qwen3-Embedding-0.6B/config.json",
                                                  "/o/orvane/resolve/" + kRevision + "/vae/config.json",
                                                  "/o/sft/resolve/" + kRevision + "/config.json"}));
  // Progress names a file by its entry's folder plus its path, not by the bare path, which would
  // be config.json for several entries.
  EXPECT_NE(std::find(reported.begin(), reported.end(), "orv15/orvane-v15-sft/config.json"), reported.end());
  for (const std::string& file : reported) {
    EXPECT_TRUE(file.starts_with("orv15/")) << file;
  }
}

TEST(Download, TheFirstFailureNamesItsRepositoryAndStops) {
  Hub hub;
  // The language model comes first and is served by another repository, so the failure falls on
  // the second entry, with sft still to come.
  hub.refuse("o/orvane");
  HubEnv env(hub.endpoint());
  Addons selection;
  selection.orv15 = orv("4B", {"sft"});
  std::atomic<bool> stop{false};
  auto done = selection.download(env.dir / "models", std::nullopt, stop, nullptr, small());
  ASSERT_FALSE(done);
  // Only the start is compared; what follows is the underlying error, whose wording depends on the
  // HTTP failure.
  EXPECT_TRUE(done.error().chain_text().starts_with("Preparing o/orvane: ")) << done.error().chain_text();
  for (const std::string& path : hub.seen()) EXPECT_FALSE(path.starts_with("/o/sft/")) << path;
}

TEST(Download, NothingSelectedAsksNoHub) {
  // No Hub is started for this address, so a request would fail the download; success shows that
  // none was made.
  HubEnv env("http://127.0.0.1:9");
  std::atomic<bool> stop{false};
  EXPECT_TRUE(Addons{}.download(env.dir / "models", std::nullopt, stop, nullptr, small()));
  EXPECT_FALSE(fs::exists(env.dir / "models"));
}

// --- readiness ----------------------------------------------------------------------------

struct Ready {
  TempDir dir;
  ScopedEnv env;
  // Initialised from dir, so it has to stay declared after it. The folder itself is not created: a
  // test that wants files calls install().
  fs::path models = dir / "models";
  // An interpreter for every family: with its packages, or without.
  explicit Ready(bool packages) {
    // The script ignores its arguments, so its exit code answers every import check the same way:
    // 0 for packages found, 1 for packages lacking. The last argument makes it executable.
    write_file(dir / "python", packages ? "#!/bin/sh\nexit 0\n" : "#!/bin/sh\nexit 1\n", true);
    env.set("TUNEWICK_PYTHON", (dir / "python").string());
  }
};

TEST(Readiness, HintsNameTheSetupThatRepairsIt) {
  // The interpreter passes its check, so the errors below come from the absent files alone.
  Ready ready(true);
  const std::string m = ready.models.string();
  EXPECT_EQ(check_yue2(ready.models, small()).error().message(),
            "Install YuE2 first with tunewick setup --model yue2 --models \"" + m + "\"");
  EXPECT_EQ(check_orv10(ready.models, small()).error().message(),
            "Prepare Orvane 1.0 with tunewick setup --model orvane-1.0 --models \"" + m + "\"");
  // The hint repeats the selection as options, with DiTs in the fixed order: sft precedes xl-sft
  // although it was given second.
  EXPECT_EQ(orv("4B", {"xl-sft", "sft"}).check("/m", small()).error().message(),
            "Prepare Orvane 1.5 with tunewick setup --model orvane-1.5 --orv-lm 4B --orv-dit sft --orv-dit xl-sft "
            "--orv-vae official --models \"/m\"");
  // The vLLM environment is another one: its hint names the set-up that
  // prepares it, not the plain one.
  EXPECT_EQ(orv("0.6B", {"turbo"}, "velkvae").check_in("/m", runtime::Profile::orv15_vllm, small()).error().message(),
            "Prepare Orvane 1.5 with tunewick setup --model orvane-1.5 --orv-lm 0.6B --orv-dit turbo "
            "--orv-vae velkvae --lm-backend vllm --models \"/m\"");
}

TEST(Readiness, EachFamilyHasItsEnvironmentInSetUpOrder) {
  Addons all;
  all.yue2 = all.orv10 = all.sheetsage2 = true;
  all.orv15 = orv("4B", {"sft"});
  auto names = [](const Addons& selection) {
    std::string out;
    for (runtime::Profile p : selection.profiles()) out += std::string(p.name()) + " ";
    return out;
  };
  // Sheetsage2 is selected too but adds no profile here.
  EXPECT_EQ(names(all), "yue2 orv10 orv15 ");
  all.orv15_vllm = true;
  // The vLLM profile takes the place of orv15 instead of joining it.
  EXPECT_EQ(names(all), "yue2 orv10 orv15-vllm ");
  EXPECT_EQ(names(Addons{}), "");
}

TEST(Readiness, FilesAndPackagesBothCount) {
  for (bool packages : {true, false}) {
    Ready ready(packages);
    Addons everything;
    everything.yue2 = everything.orv10 = true;
    everything.orv15 = orv("0.6B", {"turbo"}, "velkvae");
    install(ready.models, everything);
    // The files are in place in both rounds, so the outcome follows the interpreter alone.
    EXPECT_EQ(check_yue2(ready.models, small()).has_value(), packages);
    EXPECT_EQ(check_orv10(ready.models, small()).has_value(), packages);
    EXPECT_EQ(everything.orv15->check_in(ready.models, runtime::Profile::orv15_vllm, small()).has_value(), packages);
    // Fails in both rounds: the language model, text encoder and VAE are shared with the installed
    // selection, but one absent DiT is enough.
    EXPECT_FALSE(orv("0.6B", {"sft"}, "velkvae").check(ready.models, small())) << "the sft DiT is not installed";
  }
}

}  // namespace
}  // namespace tunewick::addons

namespace tunewick::addons {
namespace {

// --- what is still to do, and setting it up ------------------------------------------

TEST(Preview, CountsEachDirectoryAndTheEnvironmentsStillMissing) {
  Ready ready(false);
  Addons yue;
  yue.yue2 = true;
  // Gives the bytes still to fetch for each folder. A complete folder stays in the list with 0, as
  // the second call shows, so the list keeps its length.
  EXPECT_EQ(yue.preview_by_directory(ready.models, small()),
            (std::vector<std::pair<std::string, std::uint64_t>>{{"yue2", 3}, {"yue2/vae", 3}}));
  EXPECT_TRUE(yue.needs_install(ready.models, small()));
  install(ready.models, yue);
  EXPECT_EQ(yue.preview_by_directory(ready.models, small()),
            (std::vector<std::pair<std::string, std::uint64_t>>{{"yue2", 0}, {"yue2/vae", 0}}));
  EXPECT_TRUE(yue.needs_install(ready.models, small())) << "the interpreter lacks the packages";
  // Replaces the interpreter while the first Ready is still alive. The objects are destroyed in
  // reverse order, so this one's setting is undone first.
  Ready with_packages(true);
  install(with_packages.models, yue);
  EXPECT_FALSE(yue.needs_install(with_packages.models, small()));
  Addons sheet;
  sheet.sheetsage2 = true;
  install(with_packages.models, sheet);
  // The files are there and the interpreter passes, yet this is not enough: SheetSage2 has an
  // environment of its own, which counts only once set-up has left its marker.
  EXPECT_TRUE(sheet.needs_install(with_packages.models, small())) << "no environment marker";
  EXPECT_FALSE(Addons{}.needs_install(with_packages.models, small()));
}

TEST(Setup, NothingSelectedDoesNothing) {
  HubEnv env("http://127.0.0.1:9");
  std::atomic<bool> stop{false};
  EXPECT_TRUE(Addons{}.setup(env.dir / "models", std::nullopt, stop, nullptr, nullptr, small()));
  EXPECT_FALSE(fs::exists(env.dir / "models"));
}

TEST(Setup, AUserInterpreterWithoutThePackagesIsRefusedAfterTheDownload) {
  Hub hub;
  HubEnv env(hub.endpoint());
  Ready ready(false);
  Addons orv10;
  orv10.orv10 = true;
  std::atomic<bool> stop{false};
  auto done = orv10.setup(ready.models, std::nullopt, stop, nullptr, nullptr, small());
  ASSERT_FALSE(done);
  // The refusal comes after the download, so the message speaks of packages and not of files, and
  // the files stay for a later attempt.
  EXPECT_EQ(done.error().message(), "Missing orv10 dependencies in " + (ready.dir / "python").string() +
                                        ". Install the matching extras in your environment or use the managed runtime.");
  EXPECT_TRUE(orv10.files_present(ready.models, small()));
  // Everything is already downloaded now, so the only thing that can change the outcome is the
  // flag. Cancelled takes precedence over the missing packages, and find() looks for it in the
  // error chain.
  stop = true;
  auto stopped = orv10.setup(ready.models, std::nullopt, stop, nullptr, nullptr, small());
  ASSERT_FALSE(stopped);
  EXPECT_TRUE(stopped.error().find<fetch::Cancelled>());
}

TEST(Setup, SheetSageGetsItsOwnEnvironmentAndMarker) {
  Hub hub;
  HubEnv env(hub.endpoint());
  const fs::path models = env.dir / "models";
  const fs::path log = env.dir / "uv.log";
  // A uv that logs its arguments and makes a venv whose python passes the
  // import check.
  write_file(env.dir / "uv", "#!/bin/sh\nif [ \"$1\" = --version ]; then echo 'uv 0.13.12'; exit 0; fi\n"
                             "echo \"$*\" >> '" + log.string() + "'\n"
                             "if [ \"$1\" = venv ]; then mkdir -p \"$5/bin\"; printf '#!/bin/sh\\nexit 0\\n' > \"$5/bin/python\";"
                             " chmod +x \"$5/bin/python\"; fi\n", true);
  env.env.set("TUNEWICK_UV", (env.dir / "uv").string());
  env.env.set("TUNEWICK_RUNTIME_DIR", (env.dir / "runtime").string());
  // Removed so that the backend falls back to auto, which the expected install command below
  // contains.
  env.env.set("UV_TORCH_BACKEND", std::nullopt);
  Addons sheet;
  sheet.sheetsage2 = true;
  std::atomic<bool> stop{false};
  std::vector<std::string> lines;
  auto done = sheet.setup(models, std::nullopt, stop, nullptr, [&](const std::string& l) { lines.push_back(l); }, small());
  ASSERT_TRUE(done) << done.error().chain_text();
  EXPECT_EQ(read_file(models / "sheetsage2/ready"), "ready");
  const std::string calls = read_file(log);
  EXPECT_NE(calls.find("venv --no-project --python 3.11 " + (models / "sheetsage2/.venv").string()), std::string::npos);
  // The packages go into the new environment's interpreter, not the one of the calling program,
  // and soundfile is added at a fixed version to what the requirements file lists.
  EXPECT_NE(calls.find("pip install --python " + (models / "sheetsage2/.venv/bin/python").string() + " -r " +
                       (models / "sheetsage2/SheetSage2/requirements.txt").string() +
                       " soundfile==0.13.1 --torch-backend auto"),
            std::string::npos)
      << calls;
  EXPECT_TRUE(sheet_ready(models, small()));
  // Ready and passing its check: left alone, uv not asked again.
  fs::remove(log);
  ASSERT_TRUE(sheet.setup(models, std::nullopt, stop, nullptr, nullptr, small()));
  EXPECT_FALSE(fs::exists(log));
}

}  // namespace
}  // namespace tunewick::addons

namespace tunewick::addons {
namespace {

// --- what a requirements file leaves open ----------------------------------------------

struct RequirementsCase {
  const char* name;
  const char* text;
  // Names in the order of their lines, spelt as in the text: mir_eval keeps its underscore.
  std::vector<std::string> unpinned;
};
void PrintTo(const RequirementsCase& c, std::ostream* os) { *os << c.name; }

class Requirements : public ::testing::TestWithParam<RequirementsCase> {};

TEST_P(Requirements, NamesEveryPackageWithoutOneExactVersion) {
  EXPECT_EQ(unpinned_requirements(GetParam().text), GetParam().unpinned);
}

// "==" and "===" pin a version, but "==1.*" does not, as it admits many. Comments, options and
// blank lines yield no name, and "-r base.txt" is not followed. A backslash joins two lines before
// they are judged, so transformers counts as pinned by the "==4.46.3" on its second line while
// accelerate with ">=1.0" does not.
INSTANTIATE_TEST_SUITE_P(
    Table, Requirements,
    ::testing::Values(
        RequirementsCase{"Pinned", "torch==2.4.1\nmir-eval===0.7\npretty_midi == 0.2.10\n", {}},
        RequirementsCase{"NoVersion", "torch\nsoundfile==0.13.1\n", {"torch"}},
        RequirementsCase{"Ranges", "mir_eval>=0.7\nnumpy~=1.26\nscipy==1.*\nlibrosa>=0.10,<0.11\n",
                         {"mir_eval", "numpy", "scipy", "librosa"}},
        RequirementsCase{"CommentsOptionsAndBlankLines",
                         "# pinned for the model\n\n--extra-index-url https://example.invalid/simple\n-r base.txt\n"
                         "torch==2.4.1  # the CUDA build\ntqdm # progress\n",
                         {"tqdm"}},
        RequirementsCase{"HashesAndMarkers",
                         "torch==2.4.1 --hash=sha256:00ff\nsoundfile; sys_platform == \"linux\"\n"
                         "pretty_midi==0.2.10 ; python_version >= \"3.8\"\r\n",
                         {"soundfile"}},
        RequirementsCase{"ADirectAddressPinsNoVersion", "sheetsage @ https://example.invalid/sheetsage.whl\n",
                         {"sheetsage"}},
        RequirementsCase{"AContinuedLine", "transformers \\\n  ==4.46.3\naccelerate \\\n  >=1.0\n", {"accelerate"}},
        RequirementsCase{"NoFinalLineFeed", "einops", {"einops"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Requirements, TheClosingNoteNamesThemAndIsAbsentWhenAllArePinned) {
  // An empty list gives no note at all rather than a sentence without names, so a caller can print
  // whatever is returned.
  EXPECT_EQ(Installed{}.note(), std::nullopt);
  const Installed open{{"torch", "mir_eval"}};
  EXPECT_EQ(open.note(),
            "SheetSage2's requirements leave torch, mir_eval unpinned: uv installed the versions the package index "
            "offered, so that code is trusted as the index serves it.");
}

}  // namespace
}  // namespace tunewick::addons
