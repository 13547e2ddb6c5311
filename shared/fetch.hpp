// Model hubs and the HTTP requests behind them.
//
// A `Hub` is the handle on one repository of one hub, speaking either the
// Hugging Face interface or the ModelScope one: it lists the repository's
// files, builds a file's download address, opens a file from a byte offset and
// probes whether the hub answers. Requests go through libcurl, one fresh client
// per request, with the proxy the environment named when the process first
// asked (`fetch::proxy`).
//
// The bearer token goes only to the host the request was made to: a redirect
// to another host (a storage server, say) never carries it, and no error text
// contains it.
//
// On top of the hub, `download` brings a list of hub files into a models
// folder, resumably and verified (see "Verified downloads" below), and the
// folder selection picks which of the product repository's top-level folders
// a machine needs (see "Folder selection").
//
// A `Hub` is plain data and may be used from any thread; a `Response` belongs
// to one thread at a time.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "shared/error.hpp"
#include "shared/fd.hpp"
#include "shared/json.hpp"
#include "shared/plan.hpp"

namespace tunewick::fetch {

// The hub would not give the repository (HTTP 401, 403 or 404).
struct Refused : ErrorDetail {
  std::string endpoint;
  std::string repository;
  std::uint16_t status = 0;
  bool token = false;  // whether a token was sent
};

// The hub could not be reached at all (name, connection, time-out, TLS).
struct Unreachable : ErrorDetail {
  std::string endpoint;
  std::string reason;
};

// The address answered by sending the request on to another one, and that
// could not be followed: another host (or port, or scheme) that failed, an
// address of a kind that is not followed, or a chain of redirects too long.
// The first address answered, so this is no reason to try again.
struct Redirected : ErrorDetail {
  std::string from;    // the origin asked: scheme, host and port
  std::string to;      // the origin it was sent on to (never its path or query)
  std::string reason;  // libcurl's own words
};

// A download was stopped by its caller.
struct Cancelled : ErrorDetail {};

// The models folder has no room for what a download still needs: seen
// before the transfer (no_room), or when a write failed for room (a full
// disk or quota; that error keeps the system's words and its kind no_space).
struct NoRoom : ErrorDetail {
  std::string folder;
  std::uint64_t needed = 0;  // bytes the download still has to write
  std::uint64_t free = 0;    // bytes free to this user there
};

Error refused(Refused detail);
Error unreachable(Unreachable detail);
Error redirected(Redirected detail);
Error cancelled();
// "<folder> has <x> GiB free and the models need <y> GiB more".
Error no_room(NoRoom detail);

// libcurl's global set-up, once per process, before any handle is made.
void init_curl();

// The proxy settings of the environment, read once per process.
struct Proxy {
  std::string all;    // ALL_PROXY / all_proxy
  std::string https;  // HTTPS_PROXY / https_proxy
  std::string http;   // HTTP_PROXY / http_proxy
  std::string none;   // NO_PROXY / no_proxy
};

// The process's proxy settings, or nullptr when the environment names none.
std::shared_ptr<const Proxy> proxy();

struct Request {
  std::string url;
  // Sent as "Authorization: Bearer <token>", and only to the request's own host.
  std::optional<std::string> token;
  std::optional<std::uint64_t> offset;  // "Range: bytes=<offset>-" when above 0
  std::chrono::milliseconds connect_timeout{20'000};
  // Until the final response's status line and headers have arrived.
  std::optional<std::chrono::milliseconds> head_timeout{std::chrono::milliseconds(30'000)};
  // The whole request, body included; none means no limit.
  std::optional<std::chrono::milliseconds> total_timeout;
  bool https_only = false;  // refuse plain HTTP, on the first request and on redirects
  // Trust anchors (PEM) for HTTPS used instead of the system's.
  std::optional<std::filesystem::path> ca_file;
  // Further request headers, each "Name: value".
  std::vector<std::string> headers;
  // Straight to the host, whatever proxy the environment names (loopback
  // peers such as the service).
  bool direct = false;
  // Fails the transfer once less than one byte a second arrived for this
  // long; none means no limit.
  std::optional<std::chrono::seconds> stall_timeout;
  // Read while the answer's head is awaited: once set, `open` ends with
  // Cancelled within a tenth of a second, whatever the peer does.
  const std::atomic<bool>* stop = nullptr;
};

// An HTTP answer whose body has not been read yet. Any status is an answer;
// transport failures are errors of `open` or `read`.
class Response {
 public:
  Response(Response&&) noexcept;
  Response& operator=(Response&&) noexcept;
  ~Response();

  long status() const;
  // The value of the final answer's header `name` (any case), or none.
  std::optional<std::string> header(std::string_view name) const;
  // Up to `size` bytes of the body; 0 at its end. While it waits for the
  // network, a set `abandon` flag ends the read with an error, so that a
  // reader nobody listens to any more does not wait on a silent peer.
  Result<std::size_t> read(char* buffer, std::size_t size, const std::atomic<bool>* abandon = nullptr);
  // The rest of the body; fails when it holds more than `limit` bytes, and
  // when `abandon` is set (as `read` does).
  Result<std::string> read_all(std::size_t limit, const std::atomic<bool>* abandon = nullptr);

  struct State;

 private:
  friend Result<Response> open(const Request& request);
  explicit Response(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// Sends a GET and waits for the final answer's head (redirects followed). A
// transport failure is an error with libcurl's own words; one met after a
// redirect to another origin, or a redirect chain too long, is Redirected; a
// set stop flag ends the wait with Cancelled.
Result<Response> open(const Request& request);

enum class Source { huggingface, modelscope };

struct RemoteFile {
  std::string path;  // inside the repository, "/"-separated
  std::uint64_t size = 0;
  std::optional<std::string> sha256;
  std::optional<std::string> git_oid;

  json::Value to_json() const;

  // Whether the hub lists a digest that a check compares (else the size
  // alone vouches for the file).
  bool has_digest() const { return sha256.has_value() || git_oid.has_value(); }

  // Whether the file at `path` is this file: its length is `size` and, when
  // a digest is listed, its SHA-256 (else its git blob id) is the listed one
  // (lower-case hexadecimal, compared exactly). Without a digest the size
  // alone decides. A path that cannot be examined, or has another length, is
  // no match; failures to open or read it are errors. Reads in 1 MiB blocks,
  // checks `stop` before the first and after every block (Cancelled), and
  // passes the bytes read so far to `on_bytes` at every 32 MiB.
  Result<bool> check_with_progress(const std::filesystem::path& path, const std::atomic<bool>& stop,
                                   const std::function<void(std::uint64_t)>& on_bytes) const;
};

// Built-in addresses and repositories of the two hub kinds.
inline constexpr std::string_view kHuggingFaceEndpoint = "https://huggingface.co";
inline constexpr std::string_view kModelScopeEndpoint = "https://www.modelscope.cn";
inline constexpr std::string_view kDefaultRepository = "tunewick/tunewick-v1";

// Largest file listing read.
inline constexpr std::size_t kMaxListing = 64ull * 1024 * 1024;
// The longest a file listing may take to arrive, head and body: a hub that
// sends it a byte at a time must not hold the caller for ever.
inline constexpr std::chrono::milliseconds kListingTime{120'000};

struct Hub {
  std::string endpoint;  // never ends in "/"
  std::string repository;
  std::string revision = "main";
  std::optional<std::string> token;
  Source source = Source::huggingface;

  // From the environment (endpoint, token, repository); a given override
  // replaces the environment's token, and a blank one means no token.
  static Hub make(Source source, std::optional<std::string> token_override = std::nullopt);

  // The hub a user names: "huggingface" or "modelscope"; any other text is
  // the automatic choice, Hugging Face when its endpoint answers (a probe that
  // carries no token), else ModelScope. Each hub takes the token override,
  // or else its own kind's token from the environment.
  // A set `stop` ends the probe with a false answer within a tenth of a
  // second; the caller looks at its flag.
  static Hub choose(std::string_view source, const std::optional<std::string>& token_override = std::nullopt,
                    const std::atomic<bool>* stop = nullptr);

  // The download address of one repository file.
  std::string url(std::string_view path) const;
  // The address of the repository's file list.
  std::string list_url() const;

  // Opens `address` from `offset`: a response of status 200 or 206, else
  // Refused (401, 403, 404), Unreachable, Redirected, Cancelled (once `stop`
  // is set while the head is awaited) or "<endpoint> answered HTTP <n>".
  Result<Response> get(const std::string& address, std::optional<std::uint64_t> offset = std::nullopt,
                       const std::atomic<bool>* stop = nullptr) const;

  // Every file of the repository, in the hub's order. The whole listing must
  // arrive within `limit`; a set `stop` ends the call with Cancelled within
  // a quarter of a second, while the head is awaited or the body read.
  Result<std::vector<RemoteFile>> list(const std::atomic<bool>* stop = nullptr,
                                       std::chrono::milliseconds limit = kListingTime) const;

  // Whether anything answers at `address` within 5 s, whatever the status;
  // false at once when `stop` is set.
  static bool reachable(const std::string& address, const std::atomic<bool>* stop = nullptr);
};

// --- Verified downloads -------------------------------------------------------
//
// Each file is fetched into a partial file beside its target (the target's
// name, "." and its digest when it has a usable one, then ".part"), which
// survives a stop, a crash or a failed attempt and is continued with a range
// request; a file listed as empty gets its empty partial file without any
// request. Every finished file is verified; only when the whole list is
// verified are the partial files renamed over their targets, together, under
// the exclusive lock of ".tunewick-models.lock", which a running service holds
// shared (`model_read_lease`), so a service never sees a half-replaced model.
// ".tunewick-download.lock" keeps two downloads out of one folder. Neither
// lock is ever waited for; both files are created when missing and never
// removed.

// A download's progress, as the desktop serialises it.
struct Progress {
  std::string file;            // the file being worked on
  bool checking = false;       // its digest is being computed
  unsigned files_done = 0;     // files finished in this phase
  unsigned files = 0;          // files in this phase
  std::uint64_t bytes_done = 0;
  std::uint64_t bytes = 0;
  std::uint32_t retries = 0;   // attempts without progress on the current file

  json::Value to_json() const;  // keys in the order above
};

using ProgressCallback = std::function<void(const Progress&)>;

// A file of a list that is not there yet.
struct MissingFile {
  std::string path;
  std::uint64_t bytes = 0;  // still to fetch
  std::string reason;       // as estimate_file gives it

  json::Value to_json() const;  // {"path", "bytes", "reason"}
};

// The limits of one download. Callers keep the defaults; tests shorten them.
struct Timing {
  std::chrono::milliseconds stall{45'000};       // no body bytes for this long fails an attempt
  std::chrono::milliseconds retry_step{2'000};   // the wait before a retry is this times the count
  std::chrono::milliseconds poll{250};           // how often the stop flag and the stall are checked
};

// What a successful download leaves to report.
struct Downloaded {
  // Files the hub lists without any digest: they were taken on their size
  // alone, so nothing vouches for their content.
  std::vector<std::string> unverified;
};

// The paths of the files listed without any digest, in list order: what a
// download of them takes on their size alone.
std::vector<std::string> unverified(const std::vector<RemoteFile>& files);

// Brings every file of `files` into `models` (created when missing). The
// stop flag is only read; a set flag ends the call with Cancelled, keeping
// what arrived. `progress` is called on the calling thread. A write refused
// for room (a full disk or quota) ends the call at once with NoRoom, keeping
// what arrived, and is not retried. Transport
// failures, read and write errors, a body that stops early and a stall are
// retried while attempts make progress (at most 5 in a row without); the
// hub's refusals, other statuses, size and digest mismatches are final. A
// digest mismatch removes the partial file. Reads of the hub end with
// Cancelled as soon as the stop flag is set, a stalled answer head included.
// When a service holds its lease,
// the verified files stay as partial files and the call fails with "The
// verified model update is ready. Stop the running service and repeat the
// download to activate it"; a repeat only verifies and moves them.
Result<Downloaded> download(const Hub& hub, const std::vector<RemoteFile>& files, const std::filesystem::path& models,
                            const std::atomic<bool>& stop, const ProgressCallback& progress, const Timing& timing = {});

// The target of a listed file: the models folder joined with the path's
// segments; "The hub lists a file with an unusable name: <path>" when a
// segment is empty, "." or "..", or holds ":" or "\".
Result<std::filesystem::path> local(const std::filesystem::path& models, const RemoteFile& file);

// The partial file of a target (see above).
std::filesystem::path partial(const std::filesystem::path& target, const RemoteFile& file);

struct Estimate {
  std::uint64_t bytes = 0;  // still to fetch
  // "present", "missing", "incomplete download", "different size or
  // checksum" or "unusable path".
  std::string reason;
};

// How much of a file is still to fetch, without fetching. A target of the
// listed size is checked against its digest once and the verdict kept for the
// process while its size, modification time and digest stay the same. With
// `quick`, files of 16 MiB or more are judged by their size alone.
Estimate estimate_file(const std::filesystem::path& models, const RemoteFile& file, bool quick);

// The bytes free to this user on the file system of `folder`, or of its
// nearest existing ancestor; none when that cannot be told.
std::optional<std::uint64_t> free_bytes(const std::filesystem::path& folder);

// The NoRoom error of no_room when `needed` bytes do not fit in
// free_bytes(folder); success when they do or when the free space cannot be
// told.
Status check_space(const std::filesystem::path& folder, std::uint64_t needed);

// The bytes still to fetch of every file together, each judged by
// estimate_file in its quick mode: what a download offer shows.
std::uint64_t preview_bytes(const std::filesystem::path& models, const std::vector<RemoteFile>& files);

// estimate_file (not quick) of every file, keeping those with bytes to fetch.
std::vector<MissingFile> missing_files(const std::filesystem::path& models, const std::vector<RemoteFile>& files);

// A running service's shared lease on a models folder; released when dropped.
class Lease {
 public:
  explicit Lease(int fd) : fd_(fd) {}

 private:
  Fd fd_;  // closing it releases the lease
};

// The shared lease on ".tunewick-models.lock"; none when the folder does not
// exist; "The model downloader is activating an update" while a download
// moves files into place. A folder the process may not write is leased
// through a read-only open.
Result<std::optional<Lease>> model_read_lease(const std::filesystem::path& models);

// --- Folder selection ---------------------------------------------------------
//
// The product repository holds one top-level folder per component: language
// models per precision ("lm", "lm-int8", "lm-int4", "lm-fp8", "lm-mxfp8" and
// the MLX "lm-mlx-4bit", "lm-mlx-8bit"), drafters ("drafter", "drafter-fp8",
// "drafter-mxfp8"), "dit" and "decoder". A folder is published when some
// listed path starts with its name and "/".

// The folders a machine with this runtime and precision needs: MLX takes its
// converted folder when published (else "lm") with "drafter", "dit",
// "decoder"; vLLM takes the first published folder of the precision's chain
// (else "lm") with "dit", "decoder"; ROCm always "lm", "dit", "decoder".
std::vector<std::string> folders(plan::Runtime runtime, plan::Precision precision, const std::vector<RemoteFile>& listing);

bool published(const std::vector<RemoteFile>& listing, std::string_view folder);

// The listed files inside the selected folders, in listing order.
std::vector<RemoteFile> select(const std::vector<RemoteFile>& listing, const std::vector<std::string>& selection);

// Appends every language-model and drafter folder that the models folder
// already holds ("<folder>/model.safetensors" is a file) and the listing
// still publishes, so that a download brings it up to date too.
void include_installed(std::vector<std::string>& selection, const std::vector<RemoteFile>& listing,
                       const std::filesystem::path& models);

// The drafter that goes with a language-model folder: "drafter" on MLX;
// otherwise "drafter-mxfp8" for "lm-mxfp8", "drafter-fp8" for "lm-fp8",
// else "drafter"; "drafter" whenever `accepts` refuses the candidate.
std::string drafter_folder(bool is_mlx, std::string_view lm_folder, const std::function<bool(std::string_view)>& accepts);

// --- MLX language-model folders ------------------------------------------------
//
// On Apple silicon the language model loads from "lm" (BF16, quantised while
// loading to any width) or from a folder quantised ahead of time,
// "lm-mlx-4bit" or "lm-mlx-8bit". A folder counts as present when it holds a
// regular file "config.json"; nothing else is examined, nothing is changed.

// The folder that loads for `precision`: "lm-mlx-8bit" for int8 and
// "lm-mlx-4bit" for int4 when present; otherwise, and for every other
// precision, "lm", whether or not it exists.
std::filesystem::path mlx_target(const std::filesystem::path& models, plan::Precision precision);

// The last component of `target` ("lm", "lm-mlx-4bit" or "lm-mlx-8bit")
// when some listed path lies inside a folder of that name; none for any
// other name, a path without a last component or an empty listing.
std::optional<std::string> published_mlx_target(const std::filesystem::path& target,
                                                const std::vector<RemoteFile>& files);

// $XDG_DATA_HOME (even when empty), else <HOME or USERPROFILE>/.local/share,
// then tunewick/models.
std::filesystem::path default_directory();

}  // namespace tunewick::fetch
