/*
 * Streams HTTP answers through libcurl and builds on that the addressing, access and file listing
 * of two model hubs. open() sets up a transfer and drives it until an answer's head or a failure
 * arrives. The Response it returns owns the transfer, and its read calls drive the rest on the
 * reader's thread while the callbacks fill one buffer; no thread works behind it, so nothing moves
 * while nobody reads. Hub takes endpoint, token and repository from the environment, and its file
 * and listing requests go through answer(), which sorts failures into typed errors.
 */
#include "shared/text.hpp"
#include "shared/fetch.hpp"

#include <curl/curl.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <mutex>

#include <fmt/format.h>

namespace tunewick::fetch {
namespace {

// Checked before an append, so the buffer can pass it by one delivery: with one byte less than
// this waiting, the next piece is still taken whole.
constexpr std::size_t kPauseAbove = 1 << 20;  // bytes waiting before the transfer pauses

// The variable's value when it is set and not blank after trimming.
std::optional<std::string> non_blank(const char* name) {
  const char* v = std::getenv(name);
  if (!v || text::trim(v).empty()) return std::nullopt;
  return std::string(v);
}

// A token goes into a header line as it stands, so it is trimmed first; blank text counts as no
// token at all.
std::optional<std::string> usable_token(std::string_view text) {
  std::string_view t = text::trim(text);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

// An empty variable is passed over like an unset one, so the next spelling gets its turn.
std::string first_set(std::initializer_list<const char*> names) {
  for (const char* n : names) {
    if (const char* v = std::getenv(n); v && *v) return v;
  }
  return {};
}

// Scheme, host and port of an address ("https://host:443"), never its path
// or query, which may carry a storage server's signature; the address as it
// stands when libcurl cannot read it.
std::string origin(const char* address) {
  if (!address) return {};
  // The unique_ptr frees the parsed address on every way out; the parts taken from it are separate
  // allocations, each released with curl_free.
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> url(curl_url(), &curl_url_cleanup);
  if (!url || curl_url_set(url.get(), CURLUPART_URL, address, CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) return address;
  std::string out;
  char* part = nullptr;
  if (curl_url_get(url.get(), CURLUPART_SCHEME, &part, 0) == CURLUE_OK) out = std::string(part) + "://";
  // curl_free accepts null, which part still is when the get failed. Setting it back to null
  // before the next get means no freed pointer is left behind.
  curl_free(part);
  part = nullptr;
  if (curl_url_get(url.get(), CURLUPART_HOST, &part, 0) == CURLUE_OK) out += part;
  curl_free(part);
  part = nullptr;
  // The scheme's default port too, so that "http://h" and "http://h:80" are
  // one origin; a scheme without ports (file:) has none.
  if (curl_url_get(url.get(), CURLUPART_PORT, &part, CURLU_DEFAULT_PORT) == CURLUE_OK && std::string_view(part) != "0") {
    out += std::string(":") + part;
  }
  curl_free(part);
  return out;
}

}  // namespace

void init_curl() {
  // libcurl's global setup has to come before the handles are made and runs once, however many
  // threads open transfers.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

Error refused(Refused detail) {
  // The texts are built before detail is moved into the error, because they read its fields; the
  // two functions below keep the same order.
  std::string hint = detail.token ? "The token may not be allowed to read this repository."
                                  : "The repository is private or does not exist there; a token is needed.";
  std::string text =
      fmt::format("{} did not give access to {} (HTTP {}). {}", detail.endpoint, detail.repository, detail.status, hint);
  return Error::typed(std::move(detail), std::move(text));
}

Error unreachable(Unreachable detail) {
  std::string text = fmt::format("Could not reach {}: {}", detail.endpoint, detail.reason);
  return Error::typed(std::move(detail), std::move(text));
}

Error redirected(Redirected detail) {
  std::string text = fmt::format("{} sent the request on to {}, which failed: {}", detail.from, detail.to, detail.reason);
  return Error::typed(std::move(detail), std::move(text));
}

Error cancelled() {
  return Error::typed(Cancelled{}, "The download was stopped; what arrived is kept and will be continued");
}

std::shared_ptr<const Proxy> proxy() {
  // The initialiser runs on the first call, and concurrent first callers wait for it; a change to
  // the variables after that has no effect.
  static const std::shared_ptr<const Proxy> shared = []() -> std::shared_ptr<const Proxy> {
    Proxy p;
    p.all = first_set({"ALL_PROXY", "all_proxy"});
    p.https = first_set({"HTTPS_PROXY", "https_proxy"});
    p.http = first_set({"HTTP_PROXY", "http_proxy"});
    p.none = first_set({"NO_PROXY", "no_proxy"});
    // NO_PROXY alone names no proxy, so it counts as having none.
    if (p.all.empty() && p.https.empty() && p.http.empty()) return nullptr;
    return std::make_shared<const Proxy>(std::move(p));
  }();
  return shared;
}

// What one transfer needs, kept at a fixed heap address because libcurl holds pointers into it:
// the callbacks' user data and the error buffer. Moving a Response moves only the pointer to this.
struct Response::State {
  CURL* easy = nullptr;
  CURLM* multi = nullptr;
  curl_slist* headers = nullptr;
  char error[CURL_ERROR_SIZE] = {};
  std::string pending;  // body bytes received but not yet read
  // Start of the unread part of pending. Reading advances it without erasing, and on_body clears
  // the string once it has caught up with the end.
  std::size_t pending_at = 0;
  // Set when on_body refused data; read() clears it and tells libcurl to go on.
  bool paused = false;
  // Ends the wait in open(). The end of the transfer sets it as well, but leaves answered alone,
  // which is how open() tells a failure without an answer from a body that broke off.
  bool head_done = false;
  bool answered = false;  // a final answer's head arrived, whatever its body does later
  bool location = false;  // the answer being read names another address
  bool done = false;
  CURLcode result = CURLE_OK;

  ~State() {
    // The easy handle leaves the multi handle before either is cleaned up, and the header list
    // goes after the easy handle that refers to it.
    if (multi && easy) curl_multi_remove_handle(multi, easy);
    if (easy) curl_easy_cleanup(easy);
    if (multi) curl_multi_cleanup(multi);
    if (headers) curl_slist_free_all(headers);
  }

  std::size_t waiting() const { return pending.size() - pending_at; }

  std::string failure() const {
    // The buffer's text is more specific than the general one for the result code, but libcurl may
    // leave it empty.
    if (error[0]) return error;
    return curl_easy_strerror(result);
  }

  // A failure met after the request was sent on elsewhere: the first
  // address answered, so the trouble lies with where it sent the request
  // (another host that fails, an address not followed, a loop), which no
  // retry of the first address mends.
  std::optional<Error> redirect_failure(const std::string& asked, const std::string& reason) const {
    long count = 0;
    curl_easy_getinfo(easy, CURLINFO_REDIRECT_COUNT, &count);
    if (count == 0) return std::nullopt;
    char* effective = nullptr;
    curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &effective);
    Redirected detail;
    detail.from = origin(asked.c_str());
    detail.to = origin(effective);
    // Trouble inside the first origin stays a plain failure, except when the redirects ran out. On
    // a head timeout result is still CURLE_OK, so there the change of origin alone decides.
    if (detail.to == detail.from && result != CURLE_TOO_MANY_REDIRECTS) return std::nullopt;
    detail.reason = reason;
    return redirected(std::move(detail));
  }

  // Moves the transfer on, waiting up to `wait_ms` for the network.
  void pump(int wait_ms) {
    int running = 0;
    curl_multi_perform(multi, &running);
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
      if (msg->msg == CURLMSG_DONE) {
        done = true;
        // A transfer can end without any head, for instance when connecting fails, and open() must
        // stop waiting then too.
        head_done = true;
        result = msg->data.result;
      }
    }
    // Polling sleeps until a socket is active or the time is up, so a caller that loops does not
    // spin; the second perform handles what woke it.
    if (!done && wait_ms > 0) {
      curl_multi_poll(multi, nullptr, 0, wait_ms, nullptr);
      curl_multi_perform(multi, &running);
      while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
        if (msg->msg == CURLMSG_DONE) {
          done = true;
          head_done = true;
          result = msg->data.result;
        }
      }
    }
  }

  static std::size_t on_body(char* data, std::size_t size, std::size_t count, void* self) {
    auto* state = static_cast<State*>(self);
    // The pause code refuses the whole piece. libcurl keeps it and delivers it again after the
    // transfer is resumed, so appending it here as well would double those bytes.
    if (state->waiting() >= kPauseAbove) {
      state->paused = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    if (state->pending_at == state->pending.size()) {
      state->pending.clear();
      state->pending_at = 0;
    }
    state->pending.append(data, size * count);
    state->head_done = true;
    state->answered = true;
    // Returning a count other than the one offered would make libcurl fail the transfer.
    return size * count;
  }

  static std::size_t on_header(char* data, std::size_t size, std::size_t count, void* self) {
    auto* state = static_cast<State*>(self);
    std::string_view line(data, size * count);
    // The prefix must be given in lower case, since only the received line is folded; header names
    // may arrive in any case.
    auto starts = [&line](std::string_view prefix) {
      if (line.size() < prefix.size()) return false;
      for (std::size_t i = 0; i < prefix.size(); ++i) {
        char c = line[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != prefix[i]) return false;
      }
      return true;
    };
    // A status line opens a new head, so the Location of an earlier redirect does not count for
    // the answer after it.
    if (starts("http/")) {
      state->location = false;
    } else if (starts("location:")) {
      state->location = true;
    } else if (line == "\r\n" || line == "\n") {
      // The end of one answer's head: final unless it is an interim answer or
      // a redirect that libcurl goes on to follow.
      long code = 0;
      curl_easy_getinfo(state->easy, CURLINFO_RESPONSE_CODE, &code);
      bool interim = code >= 100 && code < 200;
      // A 302 with a Location is passed over, while a 304 without one is final, because there is
      // nothing to follow.
      bool redirect = code >= 300 && code < 400 && state->location;
      if (!interim && !redirect) {
        state->head_done = true;
        state->answered = true;
      }
    }
    return size * count;
  }
};

Response::Response(std::unique_ptr<State> state) : state_(std::move(state)) {}
// Defaulted here, where State is complete, as destroying or replacing the unique_ptr requires. A
// moved-from Response holds no state and may only be assigned to or destroyed.
Response::Response(Response&&) noexcept = default;
Response& Response::operator=(Response&&) noexcept = default;
Response::~Response() = default;

long Response::status() const {
  long code = 0;
  curl_easy_getinfo(state_->easy, CURLINFO_RESPONSE_CODE, &code);
  return code;
}

// The name is matched without regard to case, and of a repeated header the first is given.
std::optional<std::string> Response::header(std::string_view name) const {
  const std::string key(name);
  curl_header* found = nullptr;
  // -1: the last request of the transfer, the one whose answer is read.
  if (curl_easy_header(state_->easy, key.c_str(), 0, CURLH_HEADER, -1, &found) != CURLHE_OK || !found) {
    return std::nullopt;
  }
  return std::string(found->value);
}

// Hands out what is buffered and drives the transfer only when nothing is. A result of 0 means the
// body has ended, so size must be above 0 for the two to be told apart. Bytes that arrived before
// a failure come first and the failure on a later call. The abandon flag is looked at before each
// wait, which lasts up to 250 ms.
Result<std::size_t> Response::read(char* buffer, std::size_t size, const std::atomic<bool>* abandon) {
  State& s = *state_;
  while (s.waiting() == 0) {
    if (abandon && abandon->load()) return fail("the reader was abandoned");
    if (s.done) {
      if (s.result != CURLE_OK) return fail(s.failure());
      return std::size_t{0};
    }
    if (s.paused) {
      // Cleared before resuming, because curl_easy_pause can run on_body from inside the call and
      // that may pause again. Bytes delivered that way end the loop without a wait on the network.
      s.paused = false;
      curl_easy_pause(s.easy, CURLPAUSE_CONT);
      if (s.waiting() > 0) break;
    }
    s.pump(250);
  }
  std::size_t n = std::min(size, s.waiting());
  std::copy_n(s.pending.data() + s.pending_at, n, buffer);
  s.pending_at += n;
  return n;
}

Result<std::string> Response::read_all(std::size_t limit, const std::atomic<bool>* abandon) {
  std::string body;
  char buffer[65536];
  for (;;) {
    auto got = read(buffer, sizeof buffer, abandon);
    if (!got) return fail(std::move(got.error()));
    if (*got == 0) return body;
    // Checked before the append, so body never grows past the limit; a body of exactly limit bytes
    // is accepted.
    if (body.size() + *got > limit) return fail(fmt::format("the answer is larger than {} bytes", limit));
    body.append(buffer, *got);
  }
}

// Returns once the head is there and leaves the body to read(). An HTTP status such as 404 or 500
// is a success here; the errors are a stop, a time limit and a failed transfer. On an early return
// the State's destructor releases the handles.
Result<Response> open(const Request& request) {
  init_curl();
  auto state = std::make_unique<Response::State>();
  state->easy = curl_easy_init();
  state->multi = curl_multi_init();
  if (!state->easy || !state->multi) return fail("Could not create an HTTP client");
  CURL* easy = state->easy;

  // The same list governs redirects, so an https_only request cannot be sent on to plain http.
  const char* protocols = request.https_only ? "https" : "http,https";
  curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, protocols);
  curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, protocols);
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(easy, CURLOPT_MAXREDIRS, 10L);
  // A redirect to another host must not carry the token (the default, said
  // out loud because it is what keeps the token with its hub).
  curl_easy_setopt(easy, CURLOPT_UNRESTRICTED_AUTH, 0L);
  // Keeps libcurl from using signals for its time limits, which do not mix with several threads.
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, state->error);
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.connect_timeout.count()));
  if (request.total_timeout) curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(request.total_timeout->count()));
  if (request.stall_timeout) {
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, static_cast<long>(request.stall_timeout->count()));
  }
  curl_easy_setopt(easy, CURLOPT_USERAGENT, "tunewick/0.3.2");
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Response::State::on_body);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, state.get());
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &Response::State::on_header);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, state.get());
  if (request.ca_file) {
    curl_easy_setopt(easy, CURLOPT_CAINFO, request.ca_file->c_str());
    // Drops the certificate folder libcurl may have by default, so that it does not add to the
    // given file.
    curl_easy_setopt(easy, CURLOPT_CAPATH, nullptr);
  }

  // The proxy was read from the environment once; an empty value keeps
  // libcurl from reading the environment again on its own.
  std::string proxy_url;
  std::string no_proxy;
  if (auto p = request.direct ? nullptr : proxy()) {
    // The scheme of the first address picks the proxy, with the ALL_PROXY value standing in for a
    // missing one; the choice is not made again for a redirect.
    bool https = request.url.rfind("https:", 0) == 0;
    proxy_url = https ? (p->https.empty() ? p->all : p->https) : (p->http.empty() ? p->all : p->http);
    no_proxy = p->none;
  }
  curl_easy_setopt(easy, CURLOPT_PROXY, proxy_url.c_str());
  curl_easy_setopt(easy, CURLOPT_NOPROXY, no_proxy.c_str());

  if (request.token) {
    state->headers = curl_slist_append(state->headers, ("Authorization: Bearer " + *request.token).c_str());
  }
  // Offset 0 sends no Range, the same as no offset, and asks for the ordinary whole body. With
  // offset 100 the header is "bytes=100-", everything from the 101st byte on.
  if (request.offset && *request.offset > 0) {
    state->headers = curl_slist_append(state->headers, fmt::format("Range: bytes={}-", *request.offset).c_str());
  }
  for (const std::string& header : request.headers) state->headers = curl_slist_append(state->headers, header.c_str());
  if (state->headers) curl_easy_setopt(easy, CURLOPT_HTTPHEADER, state->headers);

  // The options are complete by now; the transfer itself starts with the first pump below.
  curl_multi_add_handle(state->multi, easy);
  // Covers connecting, redirects and the wait for the head, but not the body. Without a
  // head_timeout the largest time point is used, which never passes.
  const auto deadline = request.head_timeout
                            ? std::chrono::steady_clock::now() + *request.head_timeout
                            : std::chrono::steady_clock::time_point::max();
  while (!state->head_done) {
    if (request.stop && request.stop->load()) return fail(cancelled());
    if (std::chrono::steady_clock::now() >= deadline) {
      std::string reason = fmt::format("no answer arrived within {} s", request.head_timeout->count() / 1000.0);
      if (auto elsewhere = state->redirect_failure(request.url, reason)) return fail(std::move(*elsewhere));
      return fail(std::move(reason));
    }
    // The stop flag and the deadline are looked at between pumps, so this wait bounds how late
    // either is noticed.
    state->pump(100);
  }
  // A body that broke off while the head was awaited is the reader's to
  // report, after the bytes that did arrive.
  if (state->done && state->result != CURLE_OK && !state->answered) {
    // A failure at another origin gets its own type here, so that answer() does not report the hub
    // itself as unreachable.
    if (auto elsewhere = state->redirect_failure(request.url, state->failure())) return fail(std::move(*elsewhere));
    return fail(state->failure());
  }
  return Response(std::move(state));
}

json::Value RemoteFile::to_json() const {
  json::Value v = json::Value::object();
  v.set("path", path);
  v.set("size", static_cast<unsigned long long>(size));
  // Both hash keys are set even when the hash is unknown, with a default-made Value in its place.
  v.set("sha256", sha256 ? json::Value(*sha256) : json::Value());
  v.set("git_oid", git_oid ? json::Value(*git_oid) : json::Value());
  return v;
}

// Reads the environment anew at each call. The token comes from the override, else the source's
// variable, else, for Hugging Face only, a token file. A blank override means no token and does
// not fall back to the others. Slashes at the endpoint's end are cut because url() and list_url()
// add their own.
Hub Hub::make(Source source, std::optional<std::string> token_override) {
  Hub hub;
  hub.source = source;
  if (source == Source::modelscope) {
    // This variable holds a bare host name that gets https put before it, while HF_ENDPOINT has to
    // bring its own scheme.
    auto domain = non_blank("MODELSCOPE_DOMAIN");
    hub.endpoint = domain ? "https://" + *domain : std::string(kModelScopeEndpoint);
  } else {
    auto endpoint = non_blank("HF_ENDPOINT");
    hub.endpoint = endpoint ? *endpoint : std::string(kHuggingFaceEndpoint);
  }
  while (!hub.endpoint.empty() && hub.endpoint.back() == '/') hub.endpoint.pop_back();

  if (token_override) {
    hub.token = usable_token(*token_override);
  } else if (auto env = non_blank(source == Source::modelscope ? "MODELSCOPE_API_TOKEN" : "HF_TOKEN")) {
    hub.token = usable_token(*env);
  } else if (source == Source::huggingface) {
    std::filesystem::path file;
    // HF_TOKEN_PATH names the file itself, HF_HOME the folder that holds it. A file that is
    // missing or cannot be read leaves the hub without a token and is not an error.
    if (auto named = non_blank("HF_TOKEN_PATH")) {
      file = *named;
    } else if (auto home = non_blank("HF_HOME")) {
      file = std::filesystem::path(*home) / "token";
    } else {
      const char* user_home = std::getenv("HOME");
      if (!user_home) user_home = std::getenv("USERPROFILE");
      // With no home folder known, the path is relative to the working folder.
      file = user_home ? std::filesystem::path(user_home) / ".cache/huggingface/token"
                       : std::filesystem::path(".cache/huggingface/token");
    }
    std::ifstream in(file, std::ios::binary);
    if (in) {
      std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      if (!in.bad()) hub.token = usable_token(text);
    }
  }

  auto repository = non_blank("TUNEWICK_MODEL_REPOSITORY");
  hub.repository = repository ? *repository : std::string(kDefaultRepository);
  // Only the Hugging Face addresses use the revision; the ModelScope ones name master themselves.
  hub.revision = "main";
  return hub;
}

// A source other than the two names means an automatic choice: Hugging Face when it answers the
// probe, else ModelScope, which is not probed. Only that choice makes a request, so only it can
// block for the probe's time limit.
Hub Hub::choose(std::string_view source, const std::optional<std::string>& token_override,
                const std::atomic<bool>* stop) {
  if (source == "huggingface") return make(Source::huggingface, token_override);
  if (source == "modelscope") return make(Source::modelscope, token_override);
  Hub huggingface = make(Source::huggingface, token_override);
  if (reachable(huggingface.endpoint, stop)) return huggingface;
  return make(Source::modelscope, token_override);
}

namespace {

// Every "/"-separated segment percent-encoded on its own, so that a "?", "#"
// or "%" in a repository, revision or file path stays part of that segment
// and never starts a query, a fragment or an escape of the address.
std::string segments(std::string_view path, std::string_view keep) {
  std::string encoded;
  std::size_t start = 0;
  // For "a/b c" the passes encode "a" and "b c" and put the slash back between them. Empty
  // segments survive, so "a//b" keeps both slashes.
  for (;;) {
    auto slash = path.find('/', start);
    encoded += text::percent_encode(path.substr(start, slash == std::string_view::npos ? slash : slash - start), keep);
    if (slash == std::string_view::npos) break;
    encoded += '/';
    start = slash + 1;
  }
  return encoded;
}

constexpr std::string_view kUnreserved = "-._~";

}  // namespace

// ModelScope takes the file path as a single query value, so it is encoded in one piece; Hugging
// Face takes it as part of the address, where the slashes must stay separators.
std::string Hub::url(std::string_view path) const {
  const std::string repo = segments(repository, kUnreserved);
  if (source == Source::modelscope) {
    return fmt::format("{}/api/v1/models/{}/repo?Revision=master&FilePath={}", endpoint, repo, text::percent_encode(path));
  }
  return fmt::format("{}/{}/resolve/{}/{}", endpoint, repo, segments(revision, kUnreserved), segments(path, ""));
}

std::string Hub::list_url() const {
  const std::string repo = segments(repository, kUnreserved);
  if (source == Source::modelscope) {
    return fmt::format("{}/api/v1/models/{}/repo/files?Revision=master&Recursive=true", endpoint, repo);
  }
  return fmt::format("{}/api/models/{}/tree/{}?recursive=true", endpoint, repo, segments(revision, kUnreserved));
}

namespace {

// A request to the hub: its token, and the caller's stop flag.
Request hub_request(const Hub& hub, const std::string& address, const std::atomic<bool>* stop) {
  Request request;
  request.url = address;
  request.token = hub.token;
  request.stop = stop;
  return request;
}

// The hub's answer to `request` as Hub::get gives it.
Result<Response> answer(const Hub& hub, const Request& request) {
  auto response = open(request);
  if (!response) {
    // A stop is the caller's, and a failed redirect is no fault of the hub's
    // reachability: neither is worth another attempt.
    if (response.error().find<Cancelled>() || response.error().find<Redirected>()) return response;
    // Other failures to get an answer, a head timeout and a refused connection alike, count as the
    // hub being out of reach.
    Unreachable detail;
    detail.endpoint = hub.endpoint;
    detail.reason = response.error().message();
    return fail(unreachable(std::move(detail)));
  }
  long status = response->status();
  // The three statuses become one typed error, and whether a token was sent decides the hint in
  // its text.
  if (status == 401 || status == 403 || status == 404) {
    Refused detail;
    detail.endpoint = hub.endpoint;
    detail.repository = hub.repository;
    detail.status = static_cast<std::uint16_t>(status);
    detail.token = hub.token.has_value();
    return fail(refused(std::move(detail)));
  }
  // A server may ignore a Range and send 200 with the whole body instead of 206, so a caller that
  // gave an offset has to look at status() before appending.
  if (status == 200 || status == 206) return response;
  return fail(fmt::format("{} answered HTTP {}", hub.endpoint, status));
}

}  // namespace

Result<Response> Hub::get(const std::string& address, std::optional<std::uint64_t> offset,
                          const std::atomic<bool>* stop) const {
  Request request = hub_request(*this, address, stop);
  request.offset = offset;
  return answer(*this, request);
}

Result<std::vector<RemoteFile>> Hub::list(const std::atomic<bool>* stop, std::chrono::milliseconds limit) const {
  Request request = hub_request(*this, list_url(), stop);
  // The whole listing, body included: a hub that trickles it never ends a
  // body that only a stall limit watches.
  request.total_timeout = limit;
  auto response = answer(*this, request);
  if (!response) return fail(std::move(response.error()));
  auto body = response->read_all(kMaxListing, stop);
  // Looked at before the body's own error: a stop makes read_all fail with a plain message, and
  // the caller is to get Cancelled instead. A stop raised just after a complete read counts too.
  if (stop && stop->load()) return fail(cancelled());
  if (!body) return fail(std::move(body.error()).context("The hub's file list could not be read"));
  auto document = json::parse(*body);
  if (!document) return fail(std::move(document.error()).context("The hub's file list could not be read"));

  std::vector<RemoteFile> files;
  auto text = [](const json::Value* v) -> const std::string* { return v ? v->as_string() : nullptr; };
  auto unsigned_integer = [](const json::Value* v) -> std::optional<std::uint64_t> {
    if (!v || !v->is_integer()) return std::nullopt;
    return v->as_u64();
  };
  if (source == Source::huggingface) {
    if (const json::Array* entries = document->as_array()) {
      for (const json::Value& entry : *entries) {
        const std::string* type = text(entry.find("type"));
        if (!type || *type != "file") continue;
        const std::string* path = text(entry.find("path"));
        const json::Value* lfs = entry.find("lfs");
        // For a file kept in Git LFS the size of the content stands in the lfs object, so that one
        // is preferred and the entry's own size is the fallback.
        auto size = unsigned_integer(lfs ? lfs->find("size") : nullptr);
        if (!size) size = unsigned_integer(entry.find("size"));
        // An incomplete entry is skipped without an error; the whole list fails only when no entry
        // is left.
        if (!path || !size) continue;
        RemoteFile file;
        file.path = *path;
        file.size = *size;
        // 40 characters is the length of a SHA-1 object name in hexadecimal; an oid of another
        // length is left out, but the file is still listed.
        if (const std::string* oid = text(entry.find("oid")); oid && oid->size() == 40) file.git_oid = *oid;
        if (const std::string* sha = text(lfs ? lfs->find("oid") : nullptr)) file.sha256 = *sha;
        files.push_back(std::move(file));
      }
    }
  } else {
    const json::Value* data = document->find("Data");
    // A missing Data or Files leaves entries null, which ends below as a hub that lists no files.
    const json::Array* entries = data && data->find("Files") ? data->find("Files")->as_array() : nullptr;
    if (entries) {
      for (const json::Value& entry : *entries) {
        const std::string* type = text(entry.find("Type"));
        if (!type || *type != "blob") continue;
        const std::string* path = text(entry.find("Path"));
        auto size = unsigned_integer(entry.find("Size"));
        if (!path || !size) continue;
        RemoteFile file;
        file.path = *path;
        file.size = *size;
        // 64 characters is the length of a SHA-256 in hexadecimal; with another length the hash
        // stays unset and the file is still listed.
        if (const std::string* sha = text(entry.find("Sha256")); sha && sha->size() == 64) file.sha256 = *sha;
        files.push_back(std::move(file));
      }
    }
  }
  // An answer that is valid JSON of an unexpected shape ends here too, since the loops above find
  // nothing in it.
  if (files.empty()) return fail(fmt::format("{} lists no files for {}", endpoint, repository));
  return files;
}

// Whatever HTTP status comes back counts as reachable, an error status included, and no token is
// sent. The body is not read: the Response is dropped at once, which ends the transfer. A stop
// during the probe gives false, just as a failure does.
bool Hub::reachable(const std::string& address, const std::atomic<bool>* stop) {
  Request request;
  request.url = address;
  request.stop = stop;
  request.connect_timeout = std::chrono::milliseconds(5'000);
  request.head_timeout = std::chrono::milliseconds(5'000);
  request.total_timeout = std::chrono::milliseconds(5'000);
  return open(request).has_value();
}

}  // namespace tunewick::fetch
