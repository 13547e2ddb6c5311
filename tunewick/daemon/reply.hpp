// Replies of the service's routes.
//
// Every route produces one `Reply`; `Reply::response` turns it into the HTTP
// response on the wire, so every routed reply gets the same headers
// (Cache-Control: no-store and X-Page-Version). `Reply::from_error` maps a
// route's error to its status and body in one place.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "shared/error.hpp"
#include "shared/json.hpp"
#include "tunewick/daemon/web_files.hpp"

namespace tunewick::daemon {

// Part of an open file as a response body: `length` bytes from `offset`. It
// owns the descriptor and closes it when dropped.
class FileBody {
 public:
  FileBody(int fd, std::uint64_t offset, std::uint64_t length) : fd_(fd), offset_(offset), length_(length) {}
  FileBody(FileBody&& other) noexcept
      : fd_(std::exchange(other.fd_, -1)), offset_(other.offset_), length_(other.length_) {}
  FileBody& operator=(FileBody&& other) noexcept;
  FileBody(const FileBody&) = delete;
  ~FileBody();

  int fd() const { return fd_; }
  // Gives up the descriptor, which the caller then owns.
  int release() { return std::exchange(fd_, -1); }
  std::uint64_t offset() const { return offset_; }
  std::uint64_t length() const { return length_; }

 private:
  int fd_;
  std::uint64_t offset_;
  std::uint64_t length_;
};

// An HTTP response as it goes on the wire: the status, every header in order
// (Content-Length among them), and a body of bytes or of an open file.
struct Response {
  std::uint16_t status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::optional<FileBody> file;  // when set, the body instead of `body`

  // The value of the first header of this name (as written), if any.
  const std::string* header(std::string_view name) const;
  // A response of its own making (not a routed reply): Content-Type,
  // Content-Length and the body.
  static Response plain(std::uint16_t status, std::string_view content_type, std::string body);
};

struct Reply {
  std::uint16_t status = 200;
  std::string content_type;
  std::string body;
  std::optional<std::filesystem::path> file;  // streamed instead of body
  bool remove_after_open = false;             // the file was written for this reply alone
  std::optional<FileBody> opened;             // part of an already open file, streamed instead of body
  std::optional<std::string> disposition;

  // A JSON body, compact, keys in insertion order.
  static Reply json(const json::Value& value);
  // {"error": text} with this status.
  static Reply json_error(std::uint16_t status, const std::string& text);
  // One of the page's files.
  static Reply page(const web_files::File& file);
  // A file streamed as the body.
  static Reply file_reply(std::filesystem::path path, std::string content_type, bool remove_after_open);
  // Part of an open file streamed as the body, answered as if it were the
  // whole file: a Range header counts within the part.
  static Reply file_part(FileBody part, std::string content_type);
  // The small HTML error page (404, or 413 for an oversized body).
  static Reply http_error(std::uint16_t status);
  // The reply for a route's error, chosen by the error's kind and details,
  // never by its words; `post` tells whether the method was POST. The text
  // shown is the outermost message: a song the store does not know is 404
  // "unknown session or range" (400 with the quoted id on POST), any other
  // not-found the 404 page, not-ready 503, conflict 409 with "install": true,
  // a worker's failure while running 502, a full disk 507 with the whole
  // chain (what could not be written, and why), a peer out of time 504,
  // anything else 400.
  static Reply from_error(const Error& error, bool post);

  // The response on the wire: status, headers and body, which moves into it
  // rather than being copied, so the reply is spent. A file reply opens its
  // file here (call it on a blocking thread); one that cannot be opened
  // becomes a 500 with the system's words. `range` is the request's Range
  // header when it has one: a file reply of status 200 then answers a single
  // byte range with 206 and its part of the file, an unsatisfiable one with
  // 416, and anything else with the whole file.
  Response response(std::string_view range = {}) &&;
};

}  // namespace tunewick::daemon
