#include "tunewick/daemon/reply.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <utility>

#include <fmt/format.h>
#include <httplib.h>

#include "tunewick/daemon/engine.hpp"
#include "tunewick/daemon/store.hpp"
#include "tunewick/daemon/web_files.hpp"

namespace tunewick::daemon {
namespace {

void set_common_headers(httplib::Response& out, const Reply& reply) {
  out.set_header("Cache-Control", "no-store");
  out.set_header("X-Page-Version", std::string(web_files::page_version()));
  if (reply.disposition) out.set_header("Content-Disposition", *reply.disposition);
}

}  // namespace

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

Reply Reply::file_reply(std::filesystem::path path, std::string content_type, bool remove_after_open) {
  Reply reply;
  reply.content_type = std::move(content_type);
  reply.file = std::move(path);
  reply.remove_after_open = remove_after_open;
  return reply;
}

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
    case ErrorKind::none:
      break;
  }
  if (const auto* worker = error.find<ExecutionError>()) return json_error(worker->invalid ? 400 : 502, text);
  return json_error(400, text);
}

void Reply::response(httplib::Response& out) && {
  if (!file) {
    out.status = status;
    // What set_content does, with the body moved: an event page can be large.
    out.body = std::move(body);
    out.headers.erase("Content-Type");
    out.set_header("Content-Type", content_type);
    set_common_headers(out, *this);
    return;
  }
  int fd = ::open(file->c_str(), O_RDONLY | O_CLOEXEC);
  struct stat info {};
  if (fd < 0 || ::fstat(fd, &info) != 0) {
    Error failure = Error::system(errno);
    if (fd >= 0) ::close(fd);
    out.status = 500;
    out.set_content(failure.message(), "text/plain; charset=utf-8");
    return;
  }
  // The open descriptor keeps streaming after the name is gone.
  if (remove_after_open) ::unlink(file->c_str());
  out.status = status;
  auto shared_fd = std::make_shared<int>(fd);
  out.set_content_provider(
      static_cast<std::size_t>(info.st_size), content_type,
      [shared_fd](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
        // Large pieces: each one is a send of its own, and PCM ranges are
        // hundreds of kilobytes.
        char chunk[65536];
        std::size_t want = std::min(length, sizeof chunk);
        ssize_t n = ::pread(*shared_fd, chunk, want, static_cast<off_t>(offset));
        // A file that shrank or fails to read ends the reply early; the
        // client sees a short body rather than made-up bytes.
        if (n <= 0) return false;
        return sink.write(chunk, static_cast<std::size_t>(n));
      },
      [shared_fd](bool) { ::close(*shared_fd); });
  set_common_headers(out, *this);
}

}  // namespace tunewick::daemon
