#include "tunewick-desktop/export_save.hpp"

#include <fcntl.h>
#include <sodium.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <chrono>

#include "shared/atomic_file.hpp"
#include "shared/digest.hpp"
#include "shared/fetch.hpp"
#include "shared/file_name.hpp"
#include "shared/json.hpp"
#include "shared/text.hpp"

namespace tunewick_desktop::export_save {
namespace {

namespace fs = std::filesystem;
namespace json = tunewick::json;
using tunewick::Error;
using tunewick::fail;
using tunewick::Status;

constexpr std::size_t kTitleCharacters = 60;
constexpr std::size_t kMaxInputsFragment = 197'632;
constexpr std::size_t kMaxInputsDocument = 65'536;

// The byte length of the UTF-8 sequence that starts with `lead`; a stray
// byte counts as one character.
std::size_t sequence_length(unsigned char lead) {
  if (lead >= 0xF0) return 4;
  if (lead >= 0xE0) return 3;
  if (lead >= 0xC0) return 2;
  return 1;
}

// The code point of the UTF-8 sequence at `s`.
char32_t code_point(std::string_view s) {
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  switch (s.size()) {
    case 2: return ((b(0) & 0x1Fu) << 6) | (b(1) & 0x3Fu);
    case 3: return ((b(0) & 0x0Fu) << 12) | ((b(1) & 0x3Fu) << 6) | (b(2) & 0x3Fu);
    case 4: return ((b(0) & 0x07u) << 18) | ((b(1) & 0x3Fu) << 12) | ((b(2) & 0x3Fu) << 6) | (b(3) & 0x3Fu);
    default: return b(0);
  }
}

bool forbidden(char32_t c) {
  if (c <= 0x1F || (c >= 0x7F && c <= 0x9F)) return true;
  return std::u32string_view(U"/\\:*?\"<>|").find(c) != std::u32string_view::npos;
}

// The first `count` characters of valid UTF-8 text, forbidden ones as "_".
// Bidirectional controls are dropped and not counted: one could make
// "song\u202Ecalf.exe" show as "songexe.flac" in the dialog.
std::string cleaned(std::string_view text, std::size_t count) {
  std::string out;
  for (std::size_t i = 0, seen = 0; i < text.size() && seen < count;) {
    const std::size_t n = std::min(sequence_length(static_cast<unsigned char>(text[i])), text.size() - i);
    const std::string_view one = text.substr(i, n);
    i += n;
    const char32_t c = code_point(one);
    if (tunewick::bidirectional_control(c)) continue;
    out += forbidden(c) ? std::string_view("_") : one;
    ++seen;
  }
  return out;
}

bool unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Device names that some file systems refuse whatever their extension.
bool reserved(std::string_view name) {
  std::string_view head = name.substr(0, name.find('.'));
  // Trailing white space of any kind goes, character by character from the end.
  while (!head.empty()) {
    std::size_t start = head.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(head[start]) & 0xC0) == 0x80) --start;
    if (!unicode_space(code_point(head.substr(start)))) break;
    head = head.substr(0, start);
  }
  std::string upper(head);
  for (char& c : upper) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  if (upper == "CON" || upper == "PRN" || upper == "AUX" || upper == "NUL") return true;
  return upper.size() == 4 && (upper.starts_with("COM") || upper.starts_with("LPT")) && upper[3] >= '0' &&
         upper[3] <= '9';
}

// The first pair named `key` at or after `from`; its index.
std::optional<std::size_t> first_pair(const std::vector<std::pair<std::string, std::string>>& pairs,
                                      std::string_view key, std::size_t from = 0) {
  for (std::size_t i = from; i < pairs.size(); ++i) {
    if (pairs[i].first == key) return i;
  }
  return std::nullopt;
}

bool generation_inputs(std::string_view document) {
  auto parsed = json::parse(document);
  if (!parsed) return false;
  const json::Value& v = *parsed;
  const json::Value& version = v["version"];
  return json::text_is(v, "format", "tunewick-generation-inputs") && version.is_integer() &&
         version.as_i64() == 1 && json::text_is(v["runtime"], "model", "brevix") && v["options"].is_object();
}

// The local path of the dialog's answer: a path as it is, a file URL whose
// host is empty or "localhost" as its decoded path.
tunewick::Result<fs::path> local_path(const std::string& answer, const menu_text::Table& texts) {
  if (answer.starts_with("/") || answer.find("://") == std::string::npos) return fs::path(answer);
  auto address = tunewick::url::parse(answer);
  if (address && address->scheme == "file" && (address->host.empty() || address->host == "localhost")) {
    return fs::path(tunewick::text::percent_decode(address->path));
  }
  return fail(Error("URL is not a valid path").context(menu_text::fill(texts, "save_local_path")));
}

// A new owner-only file ".tmp" + 6 letters and digits in `folder`.
tunewick::Result<std::pair<fs::path, int>> temporary_in(const fs::path& folder) {
  static constexpr std::string_view kAlphabet = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name = ".tmp";
    for (int i = 0; i < 6; ++i) name += kAlphabet[randombytes_uniform(static_cast<std::uint32_t>(kAlphabet.size()))];
    const fs::path path = folder / name;
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) return std::pair{path, fd};
    if (errno != EEXIST) return tunewick::fail_errno(errno);
  }
  return tunewick::fail_errno(EEXIST);
}

Status write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return tunewick::fail_errno(errno);
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// A Content-Length the body is held to: visible ASCII, an unsigned decimal
// number after an optional "+".
std::optional<std::uint64_t> expected_length(const std::optional<std::string>& header) {
  if (!header) return std::nullopt;
  std::string_view text = *header;
  for (char c : text) {
    if (c < 0x21 || c > 0x7E) return std::nullopt;
  }
  if (text.starts_with("+")) text.remove_prefix(1);
  std::uint64_t n = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return n;
}

// The body of one GET, streamed into `fd`.
Status fetch_into(int fd, const std::string& url, const menu_text::Table& texts) {
  tunewick::fetch::Request request;
  request.url = url;
  request.connect_timeout = std::chrono::seconds(10);
  request.head_timeout = std::chrono::seconds(1800);
  request.stall_timeout = std::chrono::seconds(300);
  request.direct = true;  // the service is on loopback; no proxy may see its files
  auto response = tunewick::fetch::open(request);
  if (!response) return fail(std::move(response.error()));
  if (response->status() >= 400) return fail("http status: " + std::to_string(response->status()));
  const auto expected = expected_length(response->header("Content-Length"));
  std::uint64_t copied = 0;
  std::array<char, 65536> buffer;
  for (;;) {
    auto got = response->read(buffer.data(), buffer.size());
    if (!got) {
      // A body cut off before its announced length is the short download the
      // user is told about; any other break is the transport's own error.
      if (expected && copied < *expected) return fail(menu_text::fill(texts, "save_incomplete"));
      return fail(std::move(got.error()));
    }
    if (*got == 0) break;
    if (auto written = write_all(fd, std::string_view(buffer.data(), *got)); !written) return written;
    copied += *got;
  }
  if (expected && copied != *expected) return fail(menu_text::fill(texts, "save_incomplete"));
  return {};
}

Status fill_and_flush(int fd, const Source& source, const menu_text::Table& texts) {
  Status filled = std::visit(
      [&](const auto& what) -> Status {
        using T = std::decay_t<decltype(what)>;
        if constexpr (std::is_same_v<T, FromBytes>) {
          return write_all(fd, what.bytes);
        } else {
          return fetch_into(fd, what.url, texts);
        }
      },
      source);
  if (!filled) return filled;
  return tunewick::sync_file(fd);
}

}  // namespace

std::optional<fs::path> LastDownload::get() const {
  tunewick::MutexLock lock(mutex_);
  return path_;
}

void LastDownload::set(fs::path path) {
  tunewick::MutexLock lock(mutex_);
  path_ = std::move(path);
}

std::string suggested_name(std::string_view title, std::string_view fallback, std::string_view extension) {
  std::string name = cleaned(tunewick::text::lossy_utf8(title), kTitleCharacters);
  // No "-" in front either: a command given the saved file's name would take
  // it for an option.
  const auto first = name.find_first_not_of(" .-");
  name = first == std::string::npos ? std::string() : name.substr(first, name.find_last_not_of(" .") - first + 1);
  std::string stem = name.empty() || reserved(name) ? std::string(fallback) : name;
  if (extension.empty()) return stem;
  return stem + "." + std::string(extension);
}

std::optional<Job> audio_export(const tunewick::url::Url& address) {
  constexpr std::string_view kPrefix = "/api/sessions/";
  if (address.query || !address.path.starts_with(kPrefix)) return std::nullopt;
  const std::string_view rest = std::string_view(address.path).substr(kPrefix.size());
  const auto slash = rest.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const std::string_view id = rest.substr(0, slash);
  const std::string_view format = rest.substr(slash + 1);
  if (!tunewick::is_hex(id, 32)) return std::nullopt;
  if (format != "mp3" && format != "wav" && format != "flac") return std::nullopt;

  std::string title;
  if (address.fragment) {
    const auto pairs = tunewick::url::form_pairs(*address.fragment);
    if (auto at = first_pair(pairs, "title")) title = pairs[*at].second;
  }
  tunewick::url::Url source = address;
  source.fragment.reset();
  const std::string fallback = "tunewick-" + std::string(id.substr(0, 8));
  return Job{FromUrl{source.text()}, suggested_name(title, fallback, format)};
}

std::optional<Job> inputs_export(const tunewick::url::Url& address) {
  if (address.query || !address.fragment || address.fragment->size() > kMaxInputsFragment) return std::nullopt;
  const auto pairs = tunewick::url::form_pairs(*address.fragment);
  const auto title = first_pair(pairs, "title");
  if (!title) return std::nullopt;
  const auto document = first_pair(pairs, "json", *title + 1);
  if (!document) return std::nullopt;
  const std::string& text = pairs[*document].second;
  if (text.size() > kMaxInputsDocument || !generation_inputs(text)) return std::nullopt;
  return Job{FromBytes{text}, suggested_name(pairs[*title].second, "tunewick", "json")};
}

std::string hooked_name(std::string_view suggested) {
  const std::string_view file = suggested.substr(suggested.find_last_of('/') + 1);
  const auto dot = file.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return suggested_name(file, "download", "");
  // The extension is cleaned like the stem, so neither can carry a path.
  return suggested_name(file.substr(0, dot), "download", cleaned(file.substr(dot + 1), kTitleCharacters));
}

Status save_file(const SaveDialog& dialog, const Source& source, const std::string& name,
                 const menu_text::Table& texts, LastDownload& last) {
  const std::optional<std::string> answer = dialog(name);
  if (!answer) return {};  // cancelled: nothing written, nothing said
  auto chosen = local_path(*answer, texts);
  if (!chosen) return fail(std::move(chosen.error()));
  const fs::path folder = chosen->parent_path();
  if (folder.empty()) return fail(menu_text::fill(texts, "save_no_folder"));

  auto temporary = temporary_in(folder);
  if (!temporary) return fail(std::move(temporary.error()));
  const auto [temp_path, fd] = *temporary;
  Status done = fill_and_flush(fd, source, texts);
  if (::close(fd) != 0 && done) done = tunewick::fail_errno(errno);
  if (done) {
    std::error_code error;
    fs::rename(temp_path, *chosen, error);
    if (error) done = tunewick::fail_errno(error.value());
  }
  if (!done) {
    std::error_code ignored;
    fs::remove(temp_path, ignored);
    return done;
  }
  // Known as the last saved file as soon as it is there under its name: a
  // reveal asked while the folder is synced shows it.
  last.set(*chosen);
  (void)tunewick::sync_folder(folder);  // the file is whole; a lost rename only leaves the old one
  return {};
}

}  // namespace tunewick_desktop::export_save
