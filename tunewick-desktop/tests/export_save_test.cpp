// Saving exported files: the proposed names, the recognised hand-overs of
// the studio page, and the save itself against loopback servers that answer
// whole, short, broken and refused downloads.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "shared/atomic_file.hpp"
#include "shared/tests/support.hpp"
#include "tunewick-desktop/export_save.hpp"

namespace tunewick_desktop::export_save {
namespace {

namespace fs = std::filesystem;
using tunewick::test_support::slurp;

// ---- proposed names ---------------------------------------------------------

std::string repeat(std::string_view piece, int times) {
  std::string out;
  // `times` counts pieces, not bytes: "é" forty times is 40 characters but 80 bytes, which the
  // tests of the length limit depend on.
  for (int i = 0; i < times; ++i) out += piece;
  return out;
}

struct NameCase {
  const char* name;
  // An owned string, because some rows compute their title.
  std::string title;
  const char* extension;
  std::string expected;
};
void PrintTo(const NameCase& c, std::ostream* os) { *os << c.name; }
class Names : public ::testing::TestWithParam<NameCase> {};

// Windows device names give way to the fallback. The part before the first stop decides, without
// spaces at its end, so "con.txt" and "CON .x" are both refused. The match is on the whole part:
// "COM10" and "Auxiliary" stay.
TEST_P(Names, SafeNamesFromTitles) {
  // The second argument is the name used when the title leaves nothing usable.
  EXPECT_EQ(suggested_name(GetParam().title, "tunewick-01234567", GetParam().extension), GetParam().expected);
}

// The limit is 60 characters, and the ends are trimmed after the cut: 59 x, a space and y are 61
// characters, the cut drops y, and trimming drops the space. Thirty x and thirty é fill the limit
// with 90 bytes. Direction controls go before counting, so ten of them ahead of sixty x cost
// nothing. Dashes are dropped only at the front.
INSTANTIATE_TEST_SUITE_P(
    Table, Names,
    ::testing::Values(NameCase{"device_name_with_extension", "con.txt", "wav", "tunewick-01234567.wav"},
                      NameCase{"spaces_and_stops_trimmed", "  My Song...", "mp3", "My Song.mp3"},
                      NameCase{"separators", "a/b:c", "flac", "a_b_c.flac"},
                      NameCase{"every_forbidden_character", "a\\b*c?d\"e<f>g|h", "mp3", "a_b_c_d_e_f_g_h.mp3"},
                      NameCase{"control_characters", "a\tb\x7f" "c\xc2\x85" "d", "mp3", "a_b_c_d.mp3"},
                      NameCase{"seventy_letters", std::string(70, 'x'), "wav", std::string(60, 'x') + ".wav"},
                      NameCase{"limit_before_trimming", std::string(59, 'x') + " y", "wav", std::string(59, 'x') + ".wav"},
                      NameCase{"limit_counts_characters", std::string(30, 'x') + repeat("é", 40), "abc",
                               std::string(30, 'x') + repeat("é", 30) + ".abc"},
                      NameCase{"com1", "COM1", "wav", "tunewick-01234567.wav"},
                      NameCase{"com1_with_extension", "com1.final", "wav", "tunewick-01234567.wav"},
                      NameCase{"device_name_space_before_stop", "CON .x", "wav", "tunewick-01234567.wav"},
                      NameCase{"lpt9", "lpt9", "wav", "tunewick-01234567.wav"},
                      NameCase{"com10_is_a_name", "COM10", "wav", "COM10.wav"},
                      NameCase{"auxiliary_is_a_name", "Auxiliary", "wav", "Auxiliary.wav"},
                      NameCase{"only_spaces_and_stops", " . . ", "wav", "tunewick-01234567.wav"},
                      NameCase{"empty", "", "wav", "tunewick-01234567.wav"},
                      NameCase{"inner_stops_kept", "v1.2 final", "json", "v1.2 final.json"},
                      NameCase{"other_scripts_kept", "夜の歌 ★", "flac", "夜の歌 ★.flac"},
                      NameCase{"broken_utf8", "a\xff" "b", "mp3", "a\xef\xbf\xbd" "b.mp3"},
                      // U+202E would show "song\u202Ecalf.exe" as "songexe.flac"; U+2066 and U+200F alike
                      NameCase{"direction_controls_dropped", "song\u202Ecalf.exe\u2066x\u200F", "flac",
                               "songcalf.exex.flac"},
                      NameCase{"direction_controls_not_counted", repeat("\u202E", 10) + std::string(60, 'x'), "wav",
                               std::string(60, 'x') + ".wav"},
                      NameCase{"leading_dashes_dropped", " --rf . -x", "mp3", "rf . -x.mp3"},
                      NameCase{"only_dashes", "-- -", "wav", "tunewick-01234567.wav"}),
    [](const auto& info) { return std::string(info.param.name); });

// Unlike `suggested_name`, this takes a complete file name, so the extension comes from the name
// and the fallback is "download".
TEST(Names, DownloadsOfTheWebViewKeepTheirExtensionButAreCleaned) {
  EXPECT_EQ(hooked_name("My Song.abc"), "My Song.abc");
  EXPECT_EQ(hooked_name(""), "download");
  // Only the last part of a path is kept, so a proposed name cannot lead into another folder.
  EXPECT_EQ(hooked_name("../../etc/passwd"), "passwd");
  // Only the device name is replaced; the extension stays.
  EXPECT_EQ(hooked_name("con.abc"), "download.abc");
  EXPECT_EQ(hooked_name("notes"), "notes");
  // Without its leading stop the file is not hidden on Unix systems.
  EXPECT_EQ(hooked_name(".hidden"), "hidden");
  EXPECT_EQ(hooked_name("a.b|c"), "a.b_c");
  // Many command-line programs would read a name that begins with a dash as an option.
  EXPECT_EQ(hooked_name("-rf.abc"), "rf.abc");
}

// ---- recognised hand-overs ----------------------------------------------------

std::optional<Job> export_job(const std::string& text) { return audio_export(*tunewick::url::parse(text)); }

TEST(AudioExport, TheFragmentsTitleNamesTheFileAndIsNotFetched) {
  // The fragment has a field before the title and a second title after it: the first title counts.
  // Both %20 and the plus decode to a space, and the extension is the last part of the path.
  auto job = export_job("http://127.0.0.1:23765/api/sessions/0123456789abcdef0123456789abcdef/flac#x=1&title=My%20Song+2&title=Other");
  ASSERT_TRUE(job);
  // The address to fetch ends before the fragment, so the title never reaches the server.
  EXPECT_EQ(std::get<FromUrl>(job->source).url, "http://127.0.0.1:23765/api/sessions/0123456789abcdef0123456789abcdef/flac");
  EXPECT_EQ(job->name, "My Song 2.flac");
  // No format, an empty format and an empty session each give no job.
  EXPECT_FALSE(export_job("http://127.0.0.1:23765/api/sessions/0123456789abcdef0123456789abcdef"));
  EXPECT_FALSE(export_job("http://127.0.0.1:23765/api/sessions/0123456789abcdef0123456789abcdef/"));
  EXPECT_FALSE(export_job("http://127.0.0.1:23765/api/sessions//mp3"));
}

// The caption holds a space and a plus, so a decoder that confuses the two changes the document.
// The rows below cut off the last character and append members, so this text must end with the
// brace that closes the whole object.
const std::string kDocument =
    R"({"format":"tunewick-generation-inputs","version":1,"runtime":{"model":"brevix"},"options":{"caption":"a b+c"}})";

// Encodes as web forms do: "a b+c" becomes "a+b%2Bc". Whatever is neither a letter nor a digit is
// escaped, so an & or = in the document cannot end the field early.
std::string form(std::string_view value) {
  std::string out;
  // Unsigned, because `isalnum` is undefined for negative values and a negative byte would print
  // as eight hex digits instead of two.
  for (unsigned char c : value) {
    if (std::isalnum(c)) {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      // Room for the percent sign, two digits and the closing null that `snprintf` writes.
      char hex[4];
      std::snprintf(hex, sizeof hex, "%%%02X", c);
      out += hex;
    }
  }
  return out;
}

std::optional<Job> inputs_job(const std::string& fragment, const std::string& query = "") {
  std::string address = "http://127.0.0.1:23765/__desktop/inputs";
  // The query has to come before the fragment, since a question mark after # belongs to the
  // fragment. An empty argument leaves out its mark as well.
  if (!query.empty()) address += "?" + query;
  if (!fragment.empty()) address += "#" + fragment;
  return inputs_export(*tunewick::url::parse(address));
}

TEST(InputsExport, TheDocumentAsDecodedUnderTheTitlesName) {
  auto job = inputs_job("title=Night+Song&json=" + form(kDocument));
  ASSERT_TRUE(job);
  EXPECT_EQ(std::get<FromBytes>(job->source).bytes, kDocument);
  EXPECT_EQ(job->name, "Night Song.json");
  // A title that is present but empty is accepted and gives the default name; one that is missing
  // is refused, as the row `no_title` shows.
  auto untitled = inputs_job("title=&json=" + form(kDocument));
  ASSERT_TRUE(untitled);
  EXPECT_EQ(untitled->name, "tunewick.json");
  // The document keeps its own spacing; it is not written anew.
  const std::string spaced = "{ \"format\" : \"tunewick-generation-inputs\", \"version\": 1, \"runtime\": {\"model\": "
                             "\"brevix\"}, \"options\": {}, \"extra\": [1.50] }";
  // Writing the parsed document out again would also risk turning 1.50 into 1.5. The unknown
  // member `extra` does not prevent the job.
  EXPECT_EQ(std::get<FromBytes>(inputs_job("title=x&json=" + form(spaced))->source).bytes, spaced);
}

struct InputsCase {
  const char* name;
  std::string fragment;
  std::string query;
};
void PrintTo(const InputsCase& c, std::ostream* os) { *os << c.name; }
class InputsRefused : public ::testing::TestWithParam<InputsCase> {};

TEST_P(InputsRefused, NoJob) { EXPECT_FALSE(inputs_job(GetParam().fragment, GetParam().query)); }

// Swaps the first occurrence of `from` in a copy of the document and encodes the result. `from`
// must occur in it: otherwise `find` returns npos and `replace` throws.
std::string with(std::string_view from, std::string_view to) {
  std::string document = kDocument;
  document.replace(document.find(from), from.size(), to);
  return "title=x&json=" + form(document);
}

// Each row departs from a fragment that would pass, so its refusal points to one rule. The order
// of title and json counts, and the version must be the integer 1, not "1" or 1.0. The last
// document has 65,537 bytes: dropping the brace takes 1, the pad's opening adds 8 and its end 2,
// which makes the 9 subtracted from the padding.
INSTANTIATE_TEST_SUITE_P(
    Table, InputsRefused,
    ::testing::Values(InputsCase{"no_fragment", "", ""}, InputsCase{"with_query", "title=x&json=" + form(kDocument), "a=1"},
                      InputsCase{"no_title", "json=" + form(kDocument), ""},
                      InputsCase{"json_before_title", "json=" + form(kDocument) + "&title=x", ""},
                      InputsCase{"no_json", "title=x", ""},
                      InputsCase{"not_json", "title=x&json=%7B", ""},
                      InputsCase{"version_as_text", with("\"version\":1", "\"version\":\"1\""), ""},
                      InputsCase{"version_as_float", with("\"version\":1", "\"version\":1.0"), ""},
                      InputsCase{"version_two", with("\"version\":1", "\"version\":2"), ""},
                      InputsCase{"other_format", with("tunewick-generation-inputs", "other"), ""},
                      InputsCase{"other_model", with("brevix", "yue2"), ""},
                      InputsCase{"options_array", with("{\"caption\":\"a b+c\"}", "[]"), ""},
                      InputsCase{"document_too_long",
                                 "title=x&json=" + form(kDocument.substr(0, kDocument.size() - 1) + ",\"pad\":\"" +
                                                        std::string(65'537 - kDocument.size() - 9, 'p') + "\"}"),
                                 ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(InputsExport, LimitsCountTheEncodedFragmentAndTheDecodedDocument) {
  // A document of exactly 65,536 bytes passes.
  const std::string longest = kDocument.substr(0, kDocument.size() - 1) + ",\"pad\":\"" +
                              std::string(65'536 - kDocument.size() - 9, 'p') + "\"}";
  // Checks the padding arithmetic first, so that a wrong length is not taken for a wrong limit.
  ASSERT_EQ(longest.size(), 65'536u);
  EXPECT_TRUE(inputs_job("title=x&json=" + form(longest)));
  // A fragment of exactly 197,632 bytes passes; one more does not.
  std::string fragment = "title=x&json=" + form(kDocument);
  // The 5 is the length of "&pad=". The document itself stays short, so only the limit on the
  // fragment is tested, and the added field after json does no harm.
  fragment += "&pad=" + std::string(197'632 - fragment.size() - 5, 'p');
  ASSERT_EQ(fragment.size(), 197'632u);
  EXPECT_TRUE(inputs_job(fragment));
  EXPECT_FALSE(inputs_job(fragment + "p"));
}

// ---- the save itself ----------------------------------------------------------

// A loopback server that answers every connection with the same raw bytes
// and then closes it, so a test decides exactly what arrives.
class RawServer {
 public:
  // The port is left at 0, so the system picks a free one and `getsockname` reads it back. Servers
  // of tests that run side by side do not collide.
  explicit RawServer(std::string answer) : answer_(std::move(answer)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    ::listen(fd_, 8);
    // Started last, when the socket listens and the port is known. A client may connect as soon as
    // the constructor returns; the system queues it until `accept`.
    thread_ = std::thread([this] { serve(); });
  }
  ~RawServer() {
    // The order matters: the flag ends the loop, the shutdown wakes an `accept` that is still
    // waiting on Linux, and the join comes last because destroying a running `std::thread` ends
    // the program.
    stopping_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/api/sessions/x/flac"; }
  int port() const { return port_; }

 private:
  void serve() {
    while (!stopping_) {
      const int client = ::accept(fd_, nullptr, nullptr);
      // Reached when the destructor has shut the socket down; any other failure of `accept` ends
      // the server too.
      if (client < 0) return;
      // The request is read though nobody looks at it: closing a connection with unread input can
      // reset it and lose the answer on its way.
      char request[4096];
      (void)::read(client, request, sizeof request);
      (void)::write(client, answer_.data(), answer_.size());
      ::close(client);
    }
  }
  std::string answer_;
  int fd_ = -1;
  int port_ = 0;
  // Written by the destructor's thread and read by the serving one, hence atomic.
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

class Save : public ::testing::Test {
 protected:
  void SetUp() override {
    // A random name keeps runs at the same time apart, and lets the tests take whatever is in the
    // folder as left by the save.
    folder = fs::temp_directory_path() / ("desktop-save-" + tunewick::random_hex32());
    fs::create_directories(folder);
  }
  void TearDown() override { fs::remove_all(folder); }

  // The dialog's answer for the proposed name, remembered.
  SaveDialog answering(std::optional<std::string> answer) {
    // The answer is captured by value because the dialog runs after this function has returned.
    // `this->` is needed since the parameter hides the member of the same name. No answer stands
    // for a cancelled dialog.
    return [this, answer](const std::string& proposed) {
      this->proposed = proposed;
      return answer;
    };
  }
  tunewick::Status save(const Source& source, std::optional<std::string> answer) {
    return save_file(answering(std::move(answer)), source, "Song.flac", texts, last);
  }
  // Whatever is in the folder besides `except`.
  std::vector<std::string> others(const fs::path& except) const {
    // An empty result after a save means that no temporary file stayed beside the target.
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) {
      if (entry.path() != except) names.push_back(entry.path().filename().string());
    }
    return names;
  }

  fs::path folder;
  std::string proposed;
  const menu_text::Table texts = menu_text::for_languages({"en"});
  // gtest builds a new fixture for each test, so this starts empty every time.
  LastDownload last;
};

TEST_F(Save, BytesGoToTheChosenFileOwnerOnly) {
  const fs::path target = folder / "inputs.json";
  ASSERT_TRUE(save(FromBytes{kDocument}, target.string()));
  // The dialog is offered the name given to `save_file`; the file goes where the answer says, here
  // under another name.
  EXPECT_EQ(proposed, "Song.flac");
  EXPECT_EQ(slurp(target), kDocument);
  struct stat info {};
  ASSERT_EQ(::stat(target.c_str(), &info), 0);
  // The mask keeps the permission bits and drops the file type. Under the usual umask a plainly
  // created file would be readable by others, so the mode has to be set on purpose.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_EQ(last.get(), target);
  EXPECT_TRUE(others(target).empty());
}

TEST_F(Save, AWholeBodyReplacesAnExistingFile) {
  RawServer server("HTTP/1.1 200 OK\r\nContent-Length: 5\r\nConnection: close\r\n\r\nhello");
  const fs::path target = folder / "song.flac";
  // The temporary stream closes at the end of the statement, so the old content is on disk before
  // the save begins.
  std::ofstream(target) << "old";
  ASSERT_TRUE(save(FromUrl{server.url()}, target.string()));
  EXPECT_EQ(slurp(target), "hello");
  EXPECT_TRUE(others(target).empty());
}

TEST_F(Save, ABodyWithoutLengthIsSavedAsItArrives) {
  // With neither a length nor chunks, HTTP takes the close of the connection as the end of the
  // body, so whatever arrived counts as whole.
  RawServer server("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nno length given");
  const fs::path target = folder / "song.flac";
  // The answer may also be a file address, with `localhost` as its host; another host is refused
  // in `AnswersThatAreNoLocalFile`.
  ASSERT_TRUE(save(FromUrl{server.url()}, "file://localhost" + target.string()));
  EXPECT_EQ(slurp(target), "no length given");
}

struct BrokenCase {
  const char* name;
  std::string answer;
  const char* message;  // nullptr: the transport's own words
};
void PrintTo(const BrokenCase& c, std::ostream* os) { *os << c.name; }
// Takes the folder and helpers from `Save` and adds only the parameter.
class Broken : public Save, public ::testing::WithParamInterface<BrokenCase> {};

TEST_P(Broken, LeavesNoFileAndTheDestinationAsItWas) {
  RawServer server(GetParam().answer);
  const fs::path target = folder / "song.flac";
  std::ofstream(target) << "old";
  // A path from before, so that a failed save which cleared or replaced it would be noticed.
  last.set("/earlier/file");
  auto saved = save(FromUrl{server.url()}, target.string());
  ASSERT_FALSE(saved);
  if (GetParam().message) {
    EXPECT_EQ(saved.error().chain_text(), GetParam().message);
  }
  // Some rows deliver a good status and part of a body, and even then the old content must
  // survive.
  EXPECT_EQ(slurp(target), "old");
  EXPECT_TRUE(others(target).empty()) << "a temporary file was left behind";
  EXPECT_EQ(last.get(), fs::path("/earlier/file"));
}

// `short_body` promises 100 bytes and closes early. `cut_chunks` sends one whole chunk but not the
// empty one that ends a chunked body, so there the close is no proper end. The last two fail by
// their status, although their bodies are complete.
INSTANTIATE_TEST_SUITE_P(
    Table, Broken,
    ::testing::Values(BrokenCase{"short_body", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nonly forty bytes of the hundred promised.",
                                 "The download ended before the whole file arrived"},
                      BrokenCase{"cut_chunks", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n", nullptr},
                      BrokenCase{"not_found", "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n", "http status: 404"},
                      BrokenCase{"server_error", "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 2\r\n\r\n{}",
                                 "http status: 500"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Save, ARefusedConnectionLeavesNothing) {
  int port = 0;
  {
    // Lives only to the end of this block. Its destructor closes the socket, so the port kept
    // outside is one where nobody listens any more.
    RawServer gone("");
    port = gone.port();
  }
  const fs::path target = folder / "song.flac";
  auto saved = save(FromUrl{"http://127.0.0.1:" + std::to_string(port) + "/x"}, target.string());
  ASSERT_FALSE(saved);
  EXPECT_FALSE(fs::exists(target));
  EXPECT_TRUE(others(target).empty());
}

TEST_F(Save, CancelledWritesNothingAndSaysNothing) {
  last.set("/earlier/file");
  // Cancelling counts as success: the caller gets no error to show, and the last download stays
  // what it was.
  EXPECT_TRUE(save(FromBytes{"x"}, std::nullopt));
  EXPECT_TRUE(fs::is_empty(folder));
  EXPECT_EQ(last.get(), fs::path("/earlier/file"));
}

TEST_F(Save, AnswersThatAreNoLocalFile) {
  auto remote = save(FromBytes{"x"}, "sftp://host/home/me/song.flac");
  ASSERT_FALSE(remote);
  EXPECT_EQ(remote.error().chain_text(), "Choose a file on this computer: URL is not a valid path");
  auto other_host = save(FromBytes{"x"}, "file://elsewhere/tmp/song.flac");
  ASSERT_FALSE(other_host);
  EXPECT_EQ(other_host.error().chain_text(), "Choose a file on this computer: URL is not a valid path");
  // A bare file name has no parent folder, and it is refused instead of being saved in the working
  // folder.
  auto no_folder = save(FromBytes{"x"}, "song.flac");
  ASSERT_FALSE(no_folder);
  EXPECT_EQ(no_folder.error().chain_text(), "The chosen location has no folder");
  // None of the three refused answers was recorded.
  EXPECT_FALSE(last.get());
}

TEST_F(Save, AMissingFolderIsTheSystemsError) {
  auto saved = save(FromBytes{"x"}, (folder / "gone" / "song.flac").string());
  ASSERT_FALSE(saved);
  // The save does not create missing folders, and the system's code stays readable on the error.
  EXPECT_EQ(saved.error().system_code(), ENOENT);
}

TEST_F(Save, TheMessagesAreInTheJobsLanguage) {
  RawServer server("HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nshort");
  // Calls `save_file` directly because the helper `save` passes the English texts. Nine bytes are
  // promised and five arrive, the same failure as `short_body`, now worded in French.
  auto saved = save_file(answering((folder / "x").string()), FromUrl{server.url()}, "x", menu_text::for_languages({"fr"}), last);
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().chain_text(), "Le téléchargement s’est arrêté avant que le fichier entier n’arrive");
}

}  // namespace
}  // namespace tunewick_desktop::export_save
