// The main window's navigation decisions and the setup page's suffixes.
#include <gtest/gtest.h>

#include <string>

#include "tunewick-desktop/navigation.hpp"

namespace tunewick_desktop::navigation {
namespace {

// The origin every row of the decision table is judged against. It is parsed on the first call and
// kept, and the parse result is dereferenced without a check, so the literal must stay a parsable
// address. Scheme, host and port all count: the table treats port 23766 and the name localhost as
// other origins.
const tunewick::url::Origin& service() {
  static const tunewick::url::Origin origin = tunewick::url::origin(*tunewick::url::parse("http://127.0.0.1:23765/"));
  return origin;
}

// A decision as one line, so a table can say what it expects.
std::string describe(const Decision& decision) {
  if (std::holds_alternative<Allow>(decision)) return "allow";
  if (std::holds_alternative<Cancel>(decision)) return "cancel";
  // A save has two kinds of source. Only one fetched from an address has a URL to show; the other
  // prints as "save bytes", so a row expecting an address cannot pass on it.
  if (auto* save = std::get_if<Save>(&decision)) {
    if (auto* url = std::get_if<export_save::FromUrl>(&save->job.source)) return "save " + url->url + " as " + save->job.name;
    return "save bytes as " + save->job.name;
  }
  if (auto* setup = std::get_if<OpenSetup>(&decision)) return "setup " + setup->suffix;
  if (std::holds_alternative<CheckUpdates>(decision)) return "update";
  // The last alternative is read with std::get, not tested for. If Decision gains another
  // alternative that is not handled above, this throws std::bad_variant_access and the test fails,
  // instead of the new decision passing as "outside".
  return "outside " + std::get<OpenOutside>(decision).address;
}

// The name becomes the suffix of the test's name, so it must be unique in its table and hold only
// letters, digits and underscores. Address and expected are std::string because many rows are
// joined from kSession or kId at run time.
struct DecisionCase {
  const char* name;
  std::string address;
  std::string expected;
};
// GoogleTest finds this by argument-dependent lookup and prints the row's name in place of the raw
// bytes of the struct.
void PrintTo(const DecisionCase& c, std::ostream* os) { *os << c.name; }
class Decisions : public ::testing::TestWithParam<DecisionCase> {};

// Comparing the described line checks the kind of decision and what it carries in one step: the
// address and file name of a save, the setup suffix or the outside address.
TEST_P(Decisions, FirstMatchingRuleDecides) { EXPECT_EQ(describe(decide(service(), GetParam().address)), GetParam().expected); }

// Exactly 32 hexadecimal digits, the length an export address needs. It must stay above kSession,
// which is built from it: variables in one source file are initialized in the order they are
// written.
const std::string kId = "0123456789abcdef0123456789abcdef";
const std::string kSession = "http://127.0.0.1:23765/api/sessions/" + kId;

// A save drops the fragment from the address and decodes its title: "#title=My%20Song" gives "My
// Song.flac". Without a title the name takes the first eight digits of the id,
// "tunewick-01234567.wav". An id of 31 digits (kId.substr(1)), one of 33 (kId + "0"), an unlisted
// format, a further path part or a query makes the address an ordinary page of the service, which
// loads. A blob address is judged by the origin inside it, so the same id is allowed on port 23765
// and cancelled on port 9.
INSTANTIATE_TEST_SUITE_P(
    Table, Decisions,
    ::testing::Values(
        DecisionCase{"export_with_title", kSession + "/flac#title=My%20Song", "save " + kSession + "/flac as My Song.flac"},
        DecisionCase{"export_with_query_loads", kSession + "/flac?x=1#title=My%20Song", "allow"},
        DecisionCase{"export_without_fragment", kSession + "/wav", "save " + kSession + "/wav as tunewick-01234567.wav"},
        DecisionCase{"export_upper_case_id", "http://127.0.0.1:23765/api/sessions/0123456789ABCDEF0123456789abcdef/mp3",
                     "save http://127.0.0.1:23765/api/sessions/0123456789ABCDEF0123456789abcdef/mp3 as "
                     "tunewick-01234567.mp3"},
        DecisionCase{"export_short_id", "http://127.0.0.1:23765/api/sessions/" + kId.substr(1) + "/mp3", "allow"},
        DecisionCase{"export_long_id", "http://127.0.0.1:23765/api/sessions/" + kId + "0/mp3", "allow"},
        DecisionCase{"export_not_hex", "http://127.0.0.1:23765/api/sessions/g123456789abcdef0123456789abcdef/mp3",
                     "allow"},
        DecisionCase{"export_ogg", kSession + "/ogg", "allow"},
        DecisionCase{"export_more_path", kSession + "/mp3/x", "allow"},
        DecisionCase{"export_other_port", "http://127.0.0.1:23766/api/sessions/" + kId + "/mp3",
                     "outside http://127.0.0.1:23766/api/sessions/" + kId + "/mp3"},
        DecisionCase{"inputs_failing_a_test", "http://127.0.0.1:23765/__desktop/inputs", "cancel"},
        DecisionCase{"setup_plain", "http://127.0.0.1:23765/__desktop/setup", "setup #models"},
        DecisionCase{"setup_task", "http://127.0.0.1:23765/__desktop/setup?task=tts&add=sheet", "setup ?task=tts#models"},
        DecisionCase{"setup_on_localhost", "http://localhost:23765/__desktop/setup",
                     "outside http://localhost:23765/__desktop/setup"},
        DecisionCase{"update", "http://127.0.0.1:23765/__desktop/update?x#y", "update"},
        DecisionCase{"update_other_port", "http://127.0.0.1:9/__desktop/update", "outside http://127.0.0.1:9/__desktop/update"},
        DecisionCase{"studio_page", "http://127.0.0.1:23765/?client=desktop&save_inputs=1", "allow"},
        DecisionCase{"page_object_url", "blob:http://127.0.0.1:23765/9e0c-44", "allow"},
        DecisionCase{"other_object_url", "blob:http://127.0.0.1:9/9e0c-44", "cancel"},
        DecisionCase{"built_in_page", "app://ui/index.html#setup", "allow"},
        DecisionCase{"built_in_scheme_other_host", "app://other/index.html", "cancel"},
        DecisionCase{"local_host_name_http", "http://ui.localhost/index.html", "outside http://ui.localhost/index.html"},
        DecisionCase{"local_host_name_other_scheme", "ftp://ui.localhost/index.html", "cancel"},
        DecisionCase{"blank", "about:blank", "allow"},
        DecisionCase{"web_site", "https://example.com/a?b#c", "outside https://example.com/a?b#c"},
        DecisionCase{"mail", "mailto:me@example.com", "cancel"},
        DecisionCase{"file", "file:///etc/passwd", "cancel"},
        DecisionCase{"data", "data:text/html,<p>x</p>", "cancel"},
        DecisionCase{"not_an_address", "::", "cancel"}),
    [](const auto& info) { return std::string(info.param.name); });

// A null query and an empty one are separate cases: the first leaves the address without a
// question mark, the second ends it with a bare one. Both must give "#models".
struct TargetCase {
  const char* name;
  const char* query;  // nullptr: none
  const char* suffix;
};
void PrintTo(const TargetCase& c, std::ostream* os) { *os << c.name; }
class Targets : public ::testing::TestWithParam<TargetCase> {};

// The query is appended as written, so percent escapes and repeated keys reach setup_target()
// through the real parser.
TEST_P(Targets, OnlyValuesOfTheFixedLists) {
  std::string address = "http://127.0.0.1:23765/__desktop/setup";
  if (GetParam().query) address += std::string("?") + GetParam().query;
  EXPECT_EQ(setup_target(*tunewick::url::parse(address)), GetParam().suffix);
}

// A valid task wins over add, and the last of repeated values counts. The orv_ values stand or
// fall together: a language model or DiT that is unlisted or absent drops them all, and add is
// then considered, so "orv_lm=2B&orv_dit=turbo&add=yue2" gives "?add=yue2#models". An unknown or
// absent VAE is milder and becomes "official". Values are decoded before the lookup: "%62revix" is
// "brevix".
INSTANTIATE_TEST_SUITE_P(
    Table, Targets,
    ::testing::Values(TargetCase{"none", nullptr, "#models"}, TargetCase{"empty", "", "#models"},
                      TargetCase{"task", "task=sfx", "?task=sfx#models"}, TargetCase{"task_video", "task=video", "#models"},
                      TargetCase{"task_wins_over_add", "task=tts&add=sheet", "?task=tts#models"},
                      TargetCase{"last_value_counts", "task=video&task=music", "?task=music#models"},
                      TargetCase{"orvane_default_vae", "orv_lm=4B&orv_dit=turbo", "?orv_lm=4B&orv_dit=turbo&orv_vae=official#models"},
                      TargetCase{"orvane_vae", "orv_lm=0.6B&orv_dit=xl-sft&orv_vae=velkvae",
                                 "?orv_lm=0.6B&orv_dit=xl-sft&orv_vae=velkvae#models"},
                      TargetCase{"orvane_unknown_vae", "orv_lm=4B&orv_dit=sft&orv_vae=other",
                                 "?orv_lm=4B&orv_dit=sft&orv_vae=official#models"},
                      TargetCase{"orvane_refused_then_add", "orv_lm=2B&orv_dit=turbo&add=yue2", "?add=yue2#models"},
                      TargetCase{"orvane_without_dit", "orv_lm=4B", "#models"},
                      TargetCase{"add", "add=orv10", "?add=orv10#models"}, TargetCase{"add_unknown", "add=other", "#models"},
                      TargetCase{"add_encoded", "add=%62revix", "?add=brevix#models"}),
    [](const auto& info) { return std::string(info.param.name); });

// new_window() is given no service origin, so it cannot tell the service's own address from
// another web address and returns both for opening outside. The app scheme, which decide() allows
// in the main window, yields nothing here.
TEST(NewWindow, WebAddressesGoOutsideOthersAreDropped) {
  EXPECT_EQ(new_window("https://example.com/x"), "https://example.com/x");
  EXPECT_EQ(new_window("http://127.0.0.1:23765/"), "http://127.0.0.1:23765/");
  EXPECT_EQ(new_window("app://ui/index.html"), std::nullopt);
  EXPECT_EQ(new_window("mailto:me@example.com"), std::nullopt);
  EXPECT_EQ(new_window("javascript:alert(1)"), std::nullopt);
}

}  // namespace
}  // namespace tunewick_desktop::navigation
