/*
 * Builds replies for routes and turns them into HTTP responses. The static makers and from_error
 * fill a Reply, and Reply::response then consumes it: a byte body is moved out, while a file is
 * opened, measured and cut down to the range asked for. The descriptor has one owner at a time,
 * passing from the Reply through a local FileBody to the Response, so each early return closes it.
 */
#include "tunewick/daemon/reply.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "shared/text.hpp"
#include "tunewick/daemon/engine.hpp"
#include "tunewick/daemon/store.hpp"
#include "tunewick/daemon/web_files.hpp"

namespace tunewick::daemon {
namespace {

// Used by the byte, file and 416 answers alike. The plain 500 for a file that cannot be opened
// goes without these headers.
void add_common_headers(Response& out, const Reply& reply) {
  out.headers.emplace_back("Cache-Control", "no-store");
  out.headers.emplace_back("X-Page-Version", std::string(web_files::page_version()));
  if (reply.disposition) out.headers.emplace_back("Content-Disposition", *reply.disposition);
}

// Decimal digits as a number, the largest one when they name a bigger one;
// none when `digits` is empty or holds anything else.
std::optional<std::uint64_t> decimal(std::string_view digits) {
  if (digits.empty()) return std::nullopt;
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // The test comes before the multiplication, so nothing wraps. With 1844674407370955161 read so
    // far, a 5 still fits and gives the largest value, while a 6 clamps to it. Once clamped the
    // value stays there, but the loop goes on so that a later non-digit is still rejected.
    value = value > (kMax - digit) / 10 ? kMax : value * 10 + digit;
  }
  return value;
}

// What a Range header asks of a file of `size` bytes. Only one byte range is
// served as a part; several ranges, another unit or a malformed header get
// the whole file, as if there were no header.
struct Wanted {
  // `whole` is the default, so each `return {}` in wanted() means "send the entire file".
  enum Kind { whole, part, unsatisfiable } kind = whole;
  std::uint64_t first = 0, last = 0;  // of a part, both included
};

// For a size of 1000, "bytes=200-299" gives 200 to 299, "bytes=900-5000" is cut to 900 to 999, and
// "bytes=1000-" is unsatisfiable.
Wanted wanted(std::string_view header, std::uint64_t size) {
  header = text::trim(header);
  constexpr std::string_view kUnit = "bytes=";
  // Keeps the loop below from reading past the end of a short header.
  if (header.size() < kUnit.size()) return {};
  for (std::size_t i = 0; i < kUnit.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(header[i])) != kUnit[i]) return {};
  }
  const std::string_view spec = text::trim(header.substr(kUnit.size()));
  const auto dash = spec.find('-');
  if (dash == std::string_view::npos || spec.find(',') != std::string_view::npos) return {};
  const std::string_view from = text::trim(spec.substr(0, dash));
  const std::string_view to = text::trim(spec.substr(dash + 1));
  if (from.empty()) {
    // "-N": the last N bytes.
    const auto suffix = decimal(to);
    if (!suffix) return {};
    // Checking for size 0 here also keeps `size - 1` below from wrapping around.
    if (*suffix == 0 || size == 0) return {Wanted::unsatisfiable};
    // With 1000 bytes, "-300" gives 700 to 999. "-5000" is limited to the size and gives 0 to 999,
    // still answered as a part.
    return {Wanted::part, size - std::min(*suffix, size), size - 1};
  }
  const auto first = decimal(from);
  if (!first) return {};
  std::optional<std::uint64_t> last;
  if (!to.empty()) {
    last = decimal(to);
    // An end before the start is malformed and gets the whole file, even when the start lies past
    // the end of the file.
    if (!last || *last < *first) return {};
  }
  // An empty file always ends here, since any start is at least 0, so `size - 1` cannot wrap.
  if (*first >= size) return {Wanted::unsatisfiable};
  return {Wanted::part, *first, last ? std::min(*last, size - 1) : size - 1};
}

}  // namespace

// A descriptor of -1 marks an object that was moved from or released and has nothing to close.
FileBody::~FileBody() {
  if (fd_ >= 0) ::close(fd_);
}

FileBody& FileBody::operator=(FileBody&& other) noexcept {
  // Without this check, assigning an object to itself would close the descriptor it is meant to
  // keep.
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    offset_ = other.offset_;
    length_ = other.length_;
  }
  return *this;
}

const std::string* Response::header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (n == name) return &v;
  }
  return nullptr;
}

Response Response::plain(std::uint16_t status, std::string_view content_type, std::string body) {
  Response out;
  out.status = status;
  out.headers.emplace_back("Content-Type", std::string(content_type));
  out.headers.emplace_back("Content-Length", std::to_string(body.size()));
  out.body = std::move(body);
  return out;
}

Reply Reply::json(const json::Value& value) {
  Reply reply;
  reply.content_type = "application/json; charset=utf-8";
  reply.body = value.dump();
  return reply;
}

Reply Reply::json_error(std::uint16_t status, const std::string& text) {
  json::Value body = json::Value::object();
  body.set("error", text);
  Reply reply = json(body);
  reply.status = status;
  return reply;
}

Reply Reply::page(const web_files::File& file) {
  Reply reply;
  reply.content_type = std::string(file.content_type);
  reply.body = std::string(file.body);
  return reply;
}

// Only records the path; the file is opened, and removed if asked, when response() runs.
Reply Reply::file_reply(std::filesystem::path path, std::string content_type, bool remove_after_open) {
  Reply reply;
  reply.content_type = std::move(content_type);
  reply.file = std::move(path);
  reply.remove_after_open = remove_after_open;
  return reply;
}

Reply Reply::file_part(FileBody part, std::string content_type) {
  Reply reply;
  reply.content_type = std::move(content_type);
  reply.opened.emplace(std::move(part));
  return reply;
}

// Any status but 413 gets the "Not Found" wording, though its own number is shown.
Reply Reply::http_error(std::uint16_t status) {
  const bool too_large = status == 413;
  const char* message = too_large ? "Request Entity Too Large" : "Not Found";
  const char* explanation = too_large ? "Entity is too large" : "Nothing matches the given URI";
  Reply reply;
  reply.status = status;
  reply.content_type = "text/html;charset=utf-8";
  reply.body = fmt::format(
      "<!DOCTYPE HTML>\n"
      "<html lang=\"en\">\n"
      "    <head>\n"
      "        <meta charset=\"utf-8\">\n"
      "        <title>Error response</title>\n"
      "    </head>\n"
      "    <body>\n"
      "        <h1>Error response</h1>\n"
      "        <p>Error code: {0}</p>\n"
      "        <p>Message: {1}.</p>\n"
      "        <p>Error code explanation: {0} - {2}.</p>\n"
      "    </body>\n"
      "</html>\n",
      status, message, explanation);
  return reply;
}

// `post` matters for an unknown song alone; the other kinds give the same reply for each method.
Reply Reply::from_error(const Error& error, bool post) {
  const std::string& text = error.message();
  switch (error.kind()) {
    case ErrorKind::not_found:
      // A song the request names gets JSON, a path no route takes the page.
      if (const auto* song = error.find<UnknownSong>()) {
        return post ? json_error(400, "'" + song->id + "'") : json_error(404, "unknown session or range");
      }
      return http_error(404);
    case ErrorKind::not_ready:
      return json_error(503, text);
    case ErrorKind::conflict: {
      json::Value body = json::Value::object();
      body.set("error", text);
      body.set("install", true);
      Reply reply = json(body);
      reply.status = 409;
      return reply;
    }
    case ErrorKind::busy:
    case ErrorKind::invalid:
    case ErrorKind::too_large:
      return json_error(400, text);
    case ErrorKind::no_space:
      // The whole chain: what could not be written, and that the disk is full.
      return json_error(507, error.chain_text());
    case ErrorKind::timeout:
      return json_error(504, text);
    // Errors without a kind leave the switch, so that the check below can look for a worker's
    // failure in their details.
    case ErrorKind::none:
      break;
  }
  // Input the worker found invalid is the client's error, 400; any other failure of the worker is
  // 502.
  if (const auto* worker = error.find<ExecutionError>()) return json_error(worker->invalid ? 400 : 502, text);
  return json_error(400, text);
}

Response Reply::response(std::string_view range) && {
  Response out;
  if (!file && !opened) {
    out.status = status;
    out.headers.emplace_back("Content-Type", content_type);
    out.headers.emplace_back("Content-Length", std::to_string(body.size()));
    add_common_headers(out, *this);
    // Moved, not copied: an event page can be large.
    out.body = std::move(body);
    return out;
  }
  if (!opened) {
    // O_CLOEXEC keeps a child process started meanwhile from inheriting the descriptor.
    const int fd = ::open(file->c_str(), O_RDONLY | O_CLOEXEC);
    struct stat info {};
    if (fd < 0 || ::fstat(fd, &info) != 0) {
      // errno is read before the close, which could overwrite it.
      Error failure = Error::system(errno);
      if (fd >= 0) ::close(fd);
      return Response::plain(500, "text/plain; charset=utf-8", failure.message());
    }
    // The open descriptor keeps streaming after the name is gone.
    if (remove_after_open) ::unlink(file->c_str());
    opened.emplace(fd, 0, static_cast<std::uint64_t>(info.st_size));
  }
  // From here `whole` owns the descriptor and closes it if the function returns before releasing
  // it, as the 416 branch does.
  FileBody whole = std::move(*opened);
  opened.reset();
  const std::uint64_t size = whole.length();
  // A file sent with another status ignores the Range header, because a 206 would hide that
  // status.
  const Wanted ask = status == 200 && !range.empty() ? wanted(range, size) : Wanted{};
  std::uint64_t first = 0, length = size;
  out.status = status;
  if (ask.kind == Wanted::unsatisfiable) {
    out.status = 416;
    out.headers.emplace_back("Content-Length", "0");
    add_common_headers(out, *this);
    out.headers.emplace_back("Content-Range", fmt::format("bytes */{}", size));
    return out;
  }
  if (ask.kind == Wanted::part) {
    out.status = 206;
    first = ask.first;
    // Both ends are included, so 200 to 299 is 100 bytes.
    length = ask.last - ask.first + 1;
  }
  out.headers.emplace_back("Content-Type", content_type);
  out.headers.emplace_back("Content-Length", std::to_string(length));
  add_common_headers(out, *this);
  if (ask.kind == Wanted::part) out.headers.emplace_back("Content-Range", fmt::format("bytes {}-{}/{}", ask.first, ask.last, size));
  // The page's audio player seeks by asking for ranges.
  out.headers.emplace_back("Accept-Ranges", "bytes");
  // Ownership moves to the new FileBody, so `whole` closes nothing. The range counts within the
  // part: one that starts at byte 5000 of its file and is asked for 200 to 299 is read from byte
  // 5200.
  const int fd = whole.release();
  out.file.emplace(fd, whole.offset() + first, length);
  return out;
}

}  // namespace tunewick::daemon
