/*
 * Picks the uv program that builds the environments, trying existing ones before downloading
 * anything. find_uv collects candidate paths and asks uv_compatible about them in order; that runs
 * the program with --version and hands the reported number to at_least. Only when no candidate
 * passes does install fetch the script, compare its digest with the pinned one, run it and put the
 * result through the same uv_compatible test. Nothing is cached between calls, so a later call
 * finds an installed copy through its place in the candidate list.
 */
#include "shared/text.hpp"
#include "shared/runtime/uv.hpp"

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "shared/digest.hpp"
#include "shared/fetch.hpp"

#ifndef TUNEWICK_UV_INSTALLER_BASE
// The #ifndef lets a build supply its own value; the site and the checksum belong together, since
// the checksum is of the script served there.
#define TUNEWICK_UV_INSTALLER_BASE "https://astral.sh"
#endif
#ifndef TUNEWICK_UV_INSTALLER_SHA256
#define TUNEWICK_UV_INSTALLER_SHA256 ""
#endif

namespace tunewick::runtime {
namespace fs = std::filesystem;
namespace {

void notice(bool quiet, const std::string& line) {
  if (!quiet) std::cerr << line << std::endl;
}

// Reads one dot-separated piece as a 32-bit number, with one leading '+' allowed. The range check
// runs after every digit, so the 64-bit accumulator cannot overflow: it is at most 4294967295
// before the next multiplication by ten.
std::optional<std::uint32_t> piece_number(std::string_view piece) {
  if (!piece.empty() && piece.front() == '+') piece.remove_prefix(1);
  if (piece.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : piece) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
    if (value > 0xFFFFFFFFull) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

// Pieces that are not numbers are left out rather than reported, so the caller detects them by the
// count: "0.14.0-rc1" gives {0, 14}.
std::vector<std::uint32_t> numbers(std::string_view text) {
  std::vector<std::uint32_t> out;
  std::size_t start = 0;
  for (int piece = 0; piece < 3; ++piece) {
    auto dot = text.find('.', start);
    if (auto n = piece_number(text.substr(start, dot == std::string_view::npos ? dot : dot - start))) out.push_back(*n);
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return out;
}

Result<fs::path> install(const fs::path& root, bool quiet, const LineCallback& on_line, const UvInstaller& installer) {
  notice(quiet, "Installing uv for Tunewick (shell configuration stays unchanged)…");
  const char* context = "Could not download the official uv installer";
  // Refused before any network access, since a script without a checksum could not be verified
  // after the download.
  if (installer.sha256.empty()) {
    return fail(Error(fmt::format("no checksum of the uv {} installer is built into this program, so it is not run; "
                                  "install uv {} or newer, or set TUNEWICK_UV to one",
                                  kUvMinimum, kUvMinimum))
                    .context(context));
  }
  std::string address = fmt::format("{}/uv/{}/install.{}", installer.base, kUvMinimum, "sh");
  fetch::Request request;
  request.url = address;
  request.https_only = true;  // the script is run: it must come from the site it claims
  request.ca_file = installer.ca_file;
  request.total_timeout = std::chrono::minutes(2);
  auto response = fetch::open(request);
  if (!response) return fail(std::move(response.error()).context(context));
  if (response->status() < 200 || response->status() > 299) {
    return fail(Error(fmt::format("{} answered HTTP {}", address, response->status())).context(context));
  }
  auto script = response->read_all(16 << 20);
  if (!script) return fail(std::move(script.error()).context(context));

  fs::path path = root / "install-uv.sh";
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(script->data(), static_cast<std::streamsize>(script->size()));
    // Closing flushes the buffer, so a write that fails only at that point still shows in the
    // stream state tested next.
    out.close();
    if (!out) return fail(Error::system(errno).context(fmt::format("Cannot write {}", path.string())));
  }
  // Check what lies on disk, which is what sh will read.
  std::ifstream in(path, std::ios::binary);
  std::string written((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::string digest = sha256_hex(written);
  // The comparison is of exact text, so the pinned value must use the same letter case as
  // sha256_hex.
  if (digest != installer.sha256) {
    std::error_code ec;
    fs::remove(path, ec);
    return fail(fmt::format(
        "The downloaded uv installer does not match its pinned SHA-256 checksum (expected {}, got {}); it was deleted "
        "without being run",
        installer.sha256, digest));
  }

  Command command;
  command.program = "sh";
  command.arg(path.string());
  command.set_env("UV_UNMANAGED_INSTALL", (root / "tools").string());
  if (auto ran = run(command, on_line); !ran) return fail(std::move(ran.error()));

  std::error_code ec;
  fs::remove(path, ec);
  if (ec) return fail(Error(ec.message()).context(fmt::format("Cannot remove {}", path.string())));

  fs::path uv = root / "tools" / "uv";
  // The outcome is judged by running the new program, not by the script having finished.
  if (uv_compatible(uv)) return uv;
  return fail("uv installation did not produce a usable executable");
}

}  // namespace

UvInstaller::UvInstaller() : base(TUNEWICK_UV_INSTALLER_BASE), sha256(TUNEWICK_UV_INSTALLER_SHA256) {}

Result<fs::path> find_uv(const fs::path& root, bool quiet, const LineCallback& on_line) {
  return find_uv(root, quiet, on_line, UvInstaller());
}

Result<fs::path> find_uv(const fs::path& root, bool quiet, const LineCallback& on_line, const UvInstaller& installer) {
  // An explicit choice has no fallback: an unusable one is an error, so the user never silently
  // gets a different uv.
  if (const char* named = std::getenv("TUNEWICK_UV")) {
    if (uv_compatible(named)) return fs::path(named);
    return fail(fmt::format("TUNEWICK_UV must point to uv {} or newer", kUvMinimum));
  }
  std::vector<fs::path> candidates;
  if (const char* path = std::getenv("PATH")) {
    std::string_view rest = path;
    for (;;) {
      // Without a colon, substr takes the whole rest, so the last entry is added before the loop
      // ends: "/a:/b" gives /a/uv, then /b/uv.
      auto colon = rest.find(':');
      candidates.push_back(fs::path(std::string(rest.substr(0, colon))) / "uv");
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  const char* home = std::getenv("HOME");
  if (!home) home = std::getenv("USERPROFILE");
  if (home) candidates.push_back(fs::path(home) / ".local" / "bin" / "uv");
  // Last, so a copy installed by an earlier call is reused when the user has no usable uv
  // elsewhere.
  candidates.push_back(root / "tools" / "uv");

  for (const fs::path& candidate : candidates) {
    if (uv_compatible(candidate)) {
      notice(quiet, fmt::format("Using uv: {}", candidate.string()));
      return candidate;
    }
  }
  return install(root, quiet, on_line, installer);
}

bool uv_compatible(const fs::path& path) {
  Command command;
  command.program = path.string();
  command.arg("--version");
  host_environment(command);
  auto done = capture(command);
  if (!done || !done->status.success()) return false;
  std::string out = text::lossy_utf8(done->out);
  if (out.rfind("uv ", 0) != 0) return false;
  // Takes the first word after "uv ", so anything following the version, such as build details in
  // parentheses, is ignored.
  std::string_view rest = std::string_view(out).substr(3);
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  std::size_t start = 0;
  while (start < rest.size() && space(rest[start])) ++start;
  std::size_t end = start;
  while (end < rest.size() && !space(rest[end])) ++end;
  if (end == start) return false;
  return at_least(rest.substr(start, end - start), kUvMinimum);
}

// Compares number by number, the first difference deciding. Against 0.13.12, 0.14.0 passes at the
// second number, while 0.13.9 fails at the third, although as text "9" would sort after "12".
bool at_least(std::string_view version, std::string_view minimum) {
  auto have = numbers(version);
  auto want = numbers(minimum);
  if (have.size() != 3) return false;
  for (std::size_t i = 0; i < 3 && i < want.size(); ++i) {
    if (have[i] != want[i]) return have[i] > want[i];
  }
  return true;
}

}  // namespace tunewick::runtime
