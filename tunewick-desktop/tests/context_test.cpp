// The application context, the compiled-in page files, the address rules of
// the window and the guard of the program's commands.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>

#include "shared/tests/support.hpp"
#include "tunewick-desktop/assets.hpp"
#include "tunewick-desktop/commands.hpp"
#include "tunewick-desktop/context.hpp"
#include "tunewick-desktop/icon.hpp"
#include "tunewick-desktop/navigation.hpp"
#include "shared/url.hpp"

namespace tunewick_desktop {
namespace {

namespace fs = std::filesystem;
namespace json = tunewick::json;
using tunewick::test_support::slurp;

// ---- the page files ---------------------------------------------------------

TEST(Assets, EveryPageFileComesBackAsItsExactBytes) {
  // The set comes from the page folder itself. A file added there but not compiled in fails the
  // lookup below, and one compiled in but gone from the folder fails the count after the loop.
  std::set<std::string> keys;
  for (const auto& file : fs::directory_iterator(SETUP_PAGE_DIR)) {
    // A key is a slash and the bare file name. The iterator does not descend, so a subfolder would
    // turn up here as a key of its own and fail the lookup.
    const std::string key = "/" + file.path().filename().string();
    keys.insert(key);
    const assets::Entry* entry = assets::find(assets::built_in(), key);
    ASSERT_NE(entry, nullptr) << key;
    // Strictly less, so a page file that compression does not shrink fails here, and so does an
    // empty one.
    EXPECT_LT(entry->compressed.size(), entry->plain_size) << key;
    // No separate check for a failed unpacking is needed: an empty result never equals the bytes
    // of the file.
    EXPECT_EQ(assets::plain(*entry), slurp(file.path())) << key;
  }
  EXPECT_EQ(assets::built_in().size(), keys.size());
  EXPECT_TRUE(keys.count("/index.html"));
}

TEST(Assets, OnlyWholeKeysAreFound) {
  // Most of these differ from the real key "/index.html" in one point: the slash, the case, a
  // trailing slash, a parent step or a query. The lookup tidies nothing, so a caller that holds an
  // address with a query must cut it down to the path first.
  for (const char* key : {"/", "index.html", "/INDEX.HTML", "/index.html/", "/../index.html", "/index.html?x",
                          "/etc/passwd", ""}) {
    EXPECT_EQ(assets::find(assets::built_in(), key), nullptr) << key;
  }
}

TEST(Assets, DamagedDataIsNotServed) {
  const assets::Entry* entry = assets::find(assets::built_in(), "/index.html");
  ASSERT_NE(entry, nullptr);
  // Half of the compressed bytes with the full plain size still declared. The vector has a name so
  // that the bytes stay alive while the entry is read.
  std::vector<unsigned char> cut(entry->compressed.begin(), entry->compressed.begin() + entry->compressed.size() / 2);
  EXPECT_FALSE(assets::plain(assets::Entry{entry->key, cut, entry->plain_size}));
  // Here the data is whole and the declared size is one byte short. Both parts of an entry have to
  // agree, or nothing is returned, not even a shortened file.
  EXPECT_FALSE(assets::plain(assets::Entry{entry->key, entry->compressed, entry->plain_size - 1}));
}

TEST(Assets, ContentTypesByExtension) {
  // The type follows from the key's ending alone; nothing is looked up among the built-in files.
  // The last row is the fallback for an ending without a type of its own.
  const std::pair<const char*, const char*> cases[] = {
      {"/index.html", "text/html"},     {"/launcher.js", "text/javascript"}, {"/style.css", "text/css"},
      {"/logo.jpg", "image/jpeg"},      {"/orvane.png", "image/png"},        {"/tts.svg", "image/svg+xml"},
      {"/notes.txt", "application/octet-stream"}};
  for (auto [key, type] : cases) EXPECT_EQ(assets::content_type(key), type) << key;
}

// ---- the context ------------------------------------------------------------

TEST(Context, CarriesTheIdentityPolicyAndCapability) {
  auto c = context::build(assets::built_in());
  ASSERT_TRUE(c) << c.error().chain_text();
  EXPECT_EQ(c->identity.product_name, "Tunewick");
  EXPECT_EQ(c->identity.version.major, 0u);
  EXPECT_EQ(c->identity.version.minor, 3u);
  EXPECT_EQ(c->identity.version.patch, 2u);
  EXPECT_EQ(c->identity.package_name, "tunewick-desktop");
  // The policy is compared as one text, so a change of order or spacing fails too. Since
  // script-src has only 'self', the web view refuses inline scripts: page code must come from a
  // file of the page.
  EXPECT_EQ(c->content_security_policy,
            "default-src 'self'; script-src 'self'; style-src 'self'; connect-src ipc: http://ipc.localhost; "
            "img-src 'self' data:");
  EXPECT_EQ(c->content_security_policy.size(), 116u);
  EXPECT_EQ(c->capability.identifier, "launcher");
  EXPECT_EQ(c->capability.windows, std::vector<std::string>{"main"});
  EXPECT_TRUE(c->capability.local);
  // With `local` true and this list empty, no outside address is given the capability.
  EXPECT_TRUE(c->capability.remote.empty());
  EXPECT_TRUE(c->capability.covers_window("main"));
  // Labels are compared with their case, as in the guard's row `label_case` further down.
  EXPECT_FALSE(c->capability.covers_window("Main"));
  EXPECT_EQ(c->updater.public_key.size(), 152u);
  EXPECT_EQ(c->updater.endpoints.size(), 1u);
  EXPECT_EQ(c->icon.size(), 1048576u);
}

struct VersionCase {
  const char* text;
  bool valid;
};
class Versions : public ::testing::TestWithParam<VersionCase> {};

TEST_P(Versions, OnlySemanticVersionsParse) {
  auto v = context::Version::parse(GetParam().text);
  EXPECT_EQ(v.has_value(), GetParam().valid) << GetParam().text;
  // The error quotes the refused text unchanged, so for the empty text the message ends right
  // after the colon and space.
  if (!GetParam().valid) {
    EXPECT_EQ(v.error().message(), std::string("Not a semantic version: ") + GetParam().text);
  }
}

// A leading zero is refused in a numeric part, in "01.3.2" as in the pre-release "01", and a dash
// or plus needs something after it. "alpha-1" passes because a dash may stand inside an
// identifier. Tests are named by index, since gtest allows no stops or dashes in names.
INSTANTIATE_TEST_SUITE_P(Table, Versions,
                         ::testing::Values(VersionCase{"0.3.2", true}, VersionCase{"1.0.0-rc.1+build.5", true},
                                           VersionCase{"10.20.30-alpha-1", true}, VersionCase{"0.3", false},
                                           VersionCase{"0.3.2.1", false}, VersionCase{"01.3.2", false},
                                           VersionCase{"v0.3.2", false}, VersionCase{"0.3.2-", false},
                                           VersionCase{"0.3.2-01", false}, VersionCase{"0.3.2+", false},
                                           VersionCase{"0.3.x", false}, VersionCase{"", false}),
                         [](const auto& info) { return "case_" + std::to_string(info.index); });

TEST(Icon, IsOpaqueInsideAndClearAtTheCorners) {
  auto pixels = program_icon();
  // Four bytes a pixel. This must hold before `alpha` indexes the buffer, hence ASSERT.
  ASSERT_EQ(pixels.size(), static_cast<std::size_t>(kIconSize) * kIconSize * 4);
  // Pixels lie row by row with alpha as the fourth byte: for (1, 0) this reads byte (0 + 1) * 4 +
  // 3 = 7.
  auto alpha = [&](int x, int y) { return pixels[(static_cast<std::size_t>(y) * kIconSize + x) * 4 + 3]; };
  EXPECT_EQ(alpha(0, 0), 0);
  EXPECT_EQ(alpha(kIconSize - 1, kIconSize - 1), 0);
  EXPECT_EQ(alpha(kIconSize / 2, kIconSize / 2), 255);
}

// ---- addresses --------------------------------------------------------------

TEST(Url, OriginsFollowTheWebRules) {
  // Dereferences the parse result unchecked, so pass only addresses that parse. The malformed one
  // below goes to `parse` directly.
  auto origin = [](const char* text) { return tunewick::url::origin(*tunewick::url::parse(text)); };
  // Port 80 is the default of http, so naming it changes nothing, and path, query and fragment are
  // no part of an origin.
  EXPECT_EQ(origin("http://127.0.0.1:80/a"), origin("http://127.0.0.1/b?x#y"));
  EXPECT_EQ(origin("HTTP://LocalHost:9000/"), origin("http://localhost:9000/x"));
  // Hosts are compared as text, not resolved: the name and the number differ even where both reach
  // the same machine.
  EXPECT_FALSE(origin("http://localhost:9000/") == origin("http://127.0.0.1:9000/"));
  EXPECT_FALSE(origin("http://127.0.0.1:9000/") == origin("https://127.0.0.1:9000/"));
  // An opaque origin is unequal even to one made from the same text, so the built-in page cannot
  // be recognised by comparing origins.
  EXPECT_FALSE(origin("app://ui/index.html") == origin("app://ui/index.html"));  // opaque
  EXPECT_TRUE(origin("about:blank").opaque);
  EXPECT_FALSE(tunewick::url::parse("http://[::1"));
}

struct NavigationCase {
  // Becomes the end of the test's name, so it must be unique and hold only letters, digits and
  // underscores.
  const char* name;
  const char* address;
  bool allowed;
};
// gtest prints a failing parameter through this; without it the struct would appear as raw bytes.
void PrintTo(const NavigationCase& c, std::ostream* os) { *os << c.name; }
class Navigation : public ::testing::TestWithParam<NavigationCase> {};

TEST_P(Navigation, KeepsTheWindowOnItsOwnPages) {
  const tunewick::url::Origin service = tunewick::url::origin(*tunewick::url::parse("http://127.0.0.1:23765/"));
  const navigation::Decision decision = navigation::decide(service, GetParam().address);
  // Only allowed or not is checked here; which other decision a refused address gets is left open.
  EXPECT_EQ(std::holds_alternative<navigation::Allow>(decision), GetParam().allowed);
}

// Several refused rows differ from the service in one part only: port 23766 for 23765, `localhost`
// for the number, https for http. Text that is no address at all is refused like the others.
INSTANTIATE_TEST_SUITE_P(
    Table, Navigation,
    ::testing::Values(NavigationCase{"studio_page", "http://127.0.0.1:23765/?client=desktop&save_inputs=1", true},
                      NavigationCase{"service_route", "http://127.0.0.1:23765/api/info?x=1", true},
                      NavigationCase{"built_in_page", "app://ui/index.html#setup", true},
                      NavigationCase{"blank", "about:blank", true},
                      // Under http the local host name is whatever listens on loopback port 80.
                      NavigationCase{"local_host_name", "http://ui.localhost/index.html", false},
                      NavigationCase{"scheme_other_host", "app://evil/index.html", false},
                      NavigationCase{"other_port", "http://127.0.0.1:23766/", false},
                      NavigationCase{"name_instead_of_number", "http://localhost:23765/", false},
                      NavigationCase{"https_of_the_service", "https://127.0.0.1:23765/", false},
                      NavigationCase{"web_site", "https://example.com/", false},
                      NavigationCase{"file", "file:///etc/passwd", false},
                      NavigationCase{"data", "data:text/html,<p>x</p>", false},
                      NavigationCase{"mailto", "mailto:me@example.com", false},
                      NavigationCase{"not_an_address", "::", false}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- the commands' guard ----------------------------------------------------

struct GuardCase {
  const char* name;
  const char* label;
  const char* address;
  bool admitted;
};
void PrintTo(const GuardCase& c, std::ostream* os) { *os << c.name; }
class Guard : public ::testing::TestWithParam<GuardCase> {};

TEST_P(Guard, OnlyTheBuiltInPageOfTheMainWindow) {
  auto checked = require_launcher(GetParam().label, GetParam().address);
  EXPECT_EQ(checked.has_value(), GetParam().admitted);
  // For the empty address only the refusal is checked, not its words.
  if (!GetParam().admitted && *GetParam().address) {
    EXPECT_EQ(checked.error().message(), "This action is only available from the bundled setup page");
  }
}

// Label and address must both fit: `other_window` has the right page in the wrong window,
// `studio_page` the reverse. A fragment is accepted, but a port or a user name beside the host
// `ui` is not.
INSTANTIATE_TEST_SUITE_P(
    Table, Guard,
    ::testing::Values(GuardCase{"built_in_page", "main", "app://ui/index.html", true},
                      GuardCase{"built_in_page_with_fragment", "main", "app://ui/index.html#models", true},
                      GuardCase{"studio_page", "main", "http://127.0.0.1:23765/?client=desktop", false},
                      GuardCase{"other_window", "second", "app://ui/index.html", false},
                      GuardCase{"label_case", "Main", "app://ui/index.html", false},
                      // Under http the local host name is whatever listens on loopback port 80.
                      GuardCase{"local_host_name_http", "main", "http://ui.localhost/index.html", false},
                      GuardCase{"local_host_name_https", "main", "https://ui.localhost/index.html", false},
                      GuardCase{"scheme_other_host", "main", "app://evil/index.html", false},
                      GuardCase{"scheme_with_port", "main", "app://ui:8080/index.html", false},
                      GuardCase{"scheme_with_user", "main", "app://me@ui/index.html", false},
                      GuardCase{"no_page_yet", "main", "", false}),
    [](const auto& info) { return std::string(info.param.name); });

struct StudioCase {
  const char* name;
  // A JSON value, so that a row can also pass one without any text, as `no_language` does.
  json::Value language;
  const char* address;
};
void PrintTo(const StudioCase& c, std::ostream* os) { *os << c.name; }
class StudioAddress : public ::testing::TestWithParam<StudioCase> {};

TEST_P(StudioAddress, CarriesTheDesktopQueryAndAKnownLanguage) {
  // The base has no slash at its end, yet the expected addresses have one before the query.
  EXPECT_EQ(commands::studio_address(*tunewick::url::parse("http://127.0.0.1:23765"), GetParam().language),
            GetParam().address);
}

// Codes match with their case, so "pt-br" counts as unknown. An unknown or absent language drops
// `lang` and keeps the rest; it is no error.
INSTANTIATE_TEST_SUITE_P(
    Table, StudioAddress,
    ::testing::Values(StudioCase{"french", "fr", "http://127.0.0.1:23765/?client=desktop&save_inputs=1&lang=fr"},
                      StudioCase{"brazilian", "pt-BR", "http://127.0.0.1:23765/?client=desktop&save_inputs=1&lang=pt-BR"},
                      StudioCase{"no_language", json::Value(), "http://127.0.0.1:23765/?client=desktop&save_inputs=1"},
                      StudioCase{"lower_case_code", "pt-br", "http://127.0.0.1:23765/?client=desktop&save_inputs=1"},
                      StudioCase{"unknown", "xx", "http://127.0.0.1:23765/?client=desktop&save_inputs=1"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tunewick_desktop
