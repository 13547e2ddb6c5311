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

#include "shared/error.hpp"
#include "shared/json.hpp"
#include "tunewick/daemon/web_files.hpp"

namespace httplib {
struct Response;
}

namespace tunewick::daemon {

struct Reply {
  std::uint16_t status = 200;
  std::string content_type;
  std::string body;
  std::optional<std::filesystem::path> file;  // streamed instead of body
  bool remove_after_open = false;             // the file was written for this reply alone
  std::optional<std::string> disposition;

  // A JSON body, compact, keys in insertion order.
  static Reply json(const json::Value& value);
  // {"error": text} with this status.
  static Reply json_error(std::uint16_t status, const std::string& text);
  // One of the page's files.
  static Reply page(const web_files::File& file);
  // A file streamed as the body.
  static Reply file_reply(std::filesystem::path path, std::string content_type, bool remove_after_open);
  // The small HTML error page (404, or 413 for an oversized body).
  static Reply http_error(std::uint16_t status);
  // The reply for a route's error, chosen by the error's kind and details,
  // never by its words; `post` tells whether the method was POST. The text
  // shown is the outermost message: a song the store does not know is 404
  // "unknown session or range" (400 with the quoted id on POST), any other
  // not-found the 404 page, not-ready 503, conflict 409 with "install": true,
  // a worker's failure while running 502, anything else 400.
  static Reply from_error(const Error& error, bool post);

  // Fills `out` with this reply: status, body or file stream, and headers.
  // The body moves into `out` rather than being copied, so the reply is
  // spent. A file that cannot be opened becomes a 500 with the system's words.
  void response(httplib::Response& out) &&;
};

}  // namespace tunewick::daemon
