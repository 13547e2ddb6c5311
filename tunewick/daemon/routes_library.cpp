/*
 * Answers the library's document requests by handing the query or body to app.documents and
 * wrapping the result as JSON. Reading and changing share one call for prompts and for
 * collections: a null pointer only reads, a pointer to the body carries an action. Uploads take
 * more steps: the headers are decoded and checked before anything is stored, and a listening mix
 * is queued only after storing succeeded.
 */
#include "tunewick/daemon/routes_library.hpp"

#include <filesystem>
#include <string_view>
#include <system_error>

#include <fmt/format.h>

#include "shared/text.hpp"
#include "tunewick/daemon/app.hpp"
#include "tunewick/daemon/routes_common.hpp"

namespace tunewick::daemon::api {
namespace {

namespace fs = std::filesystem;

Result<std::string> decoded_header(const std::string* header, std::string_view fallback) {
  // A missing, empty or non-ASCII header gives the fallback rather than an error. Other characters
  // must arrive percent-encoded, so UTF-8 is checked after decoding: "%C3%A9" passes, a lone "%FF"
  // fails.
  std::string raw = header && !header->empty() && visible_ascii(*header) ? *header : std::string(fallback);
  std::string decoded = text::percent_decode(raw);
  if (!text::valid_utf8(decoded)) return fail("invalid utf-8 sequence");
  return decoded;
}

}  // namespace

Result<Reply> history(const RouteInput& in) { return json_reply(in.app.documents.history(in.request.query)); }

Result<Reply> prompts(const RouteInput& in) { return json_reply(in.app.documents.prompts(nullptr)); }

Result<Reply> change_prompts(const RouteInput& in) { return json_reply(in.app.documents.prompts(&in.body)); }

Result<Reply> collections(const RouteInput& in) { return json_reply(in.app.documents.collections(nullptr)); }

Result<Reply> change_collections(const RouteInput& in) { return json_reply(in.app.documents.collections(&in.body)); }

Result<Reply> upload(const RouteInput& in) {
  App& app = in.app;
  const Request& request = in.request;
  std::error_code ec;
  const bool received = !request.body_file.empty();
  // file_size returns the largest value on failure, not 0, so ec is tested as well; a received
  // file whose size can't be read is refused like an empty one.
  if (received ? fs::file_size(request.body_file, ec) == 0 || ec : request.body.empty()) {
    return fail("The audio file must be smaller than 300 MB");
  }
  auto name = upload_name(request.header("x-filename"));
  if (!name) return fail(name.error());
  auto workspace = decoded_header(request.header("x-workspace"), "");
  if (!workspace) return fail(workspace.error());
  auto stored = received ? app.documents.upload_file(*name, *workspace, request.body_file)
                         : app.documents.upload(*name, *workspace, request.body);
  // The worker decodes the upload into the library, as it writes exports.
  if (!stored) {
    return fail(written_by_worker(app, std::move(stored.error()), app.versions(),
                                  fmt::format("the audio of {} into {}", *name, app.versions().string())));
  }
  // An uploaded song is finished as it arrives.
  if (const std::string* id = stored ? (*stored)["id"].as_string() : nullptr) {
    // A job that can't be read back or has no samples just gets no mix here; the upload is still
    // answered as stored.
    if (auto job = app.store.get(*id); job && job->samples > 0) app.mixes.make_later(job->id, job->samples);
  }
  return json_reply(std::move(stored));
}

Result<std::string> upload_name(const std::string* header) {
  auto decoded = decoded_header(header, "song");
  if (!decoded) return fail(decoded.error());
  // The cut comes after decoding, so an encoded slash counts too: "a%2Ftake.wav" becomes
  // "take.wav". A name ending in a slash leaves nothing and is refused below.
  std::string name = decoded->substr(decoded->rfind('/') == std::string::npos ? 0 : decoded->rfind('/') + 1);
  if (name.empty() || name == "." || name == "..") return fail("Missing filename");
  if (name.find('\0') != std::string::npos) return fail("Invalid filename");
  return text::lossy_utf8(name);
}

}  // namespace tunewick::daemon::api
