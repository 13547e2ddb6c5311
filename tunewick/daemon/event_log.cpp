#include "tunewick/daemon/event_log.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>

#include <fmt/format.h>

#include "shared/atomic_file.hpp"
#include "shared/files.hpp"
#include "tunewick/daemon/ids.hpp"

namespace tunewick::daemon {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kCachedLogs = 8;

// Walks the events of a log in file order; `visit` returns false to stop.
// A final fragment without line feed that does not parse can only be a write
// that a crash cut short: it is skipped. Any other line that is not JSON, or
// has no `seq`, is an error.
Result<LogTail> read_log(const std::string& text, const std::function<bool(json::Value&, std::uint64_t)>& visit) {
  LogTail tail;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t nl = text.find('\n', pos);
    const bool terminated = nl != std::string::npos;
    const std::size_t end = terminated ? nl : text.size();
    auto event = json::parse(std::string_view(text).substr(pos, end - pos));
    if (!event && !terminated) {
      tail.torn = true;
      break;
    }
    if (!event) return fail(event.error());
    auto seq = (*event)["seq"].as_u64();
    if (!seq) return fail("Missing event sequence");
    tail.last_seq = *seq;
    tail.unterminated = !terminated;
    pos = terminated ? nl + 1 : text.size();
    tail.whole = pos;
    if (!visit(*event, *seq)) break;
  }
  return tail;
}

}  // namespace

Result<LogTail> read_log_tail(const fs::path& log) {
  auto text = read_file(log);
  if (!text) return fail(std::move(text.error()).context(fmt::format("Cannot read {}", log.string())));
  if (!*text) return LogTail{};
  return read_log(**text, [](json::Value&, std::uint64_t) { return true; });
}

std::string log_line(json::Value event, std::string_view id, std::uint64_t seq, double elapsed) {
  event.set("id", id);
  event.set("seq", static_cast<unsigned long long>(seq));
  if (!event.contains("elapsed")) event.set("elapsed", json::Value::floating(elapsed));
  return event.dump() + '\n';
}

Result<std::uint64_t> append_to_log(const fs::path& log, const LogTail& tail, std::string_view id, double elapsed,
                                    std::vector<json::Value> events) {
  std::uint64_t n = tail.last_seq;
  std::string lines;
  if (tail.unterminated) lines += '\n';
  for (json::Value& event : events) lines += log_line(std::move(event), id, ++n, elapsed);

  const std::string cannot_append = fmt::format("Cannot append to {}", log.string());
  int fd = ::open(log.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return fail(Error::system(errno).context(cannot_append));
  Status written;
  if (tail.torn && ::ftruncate(fd, static_cast<off_t>(tail.whole)) != 0) written = fail_errno(errno);
  if (written) written = write_all(fd, lines);
  if (written) written = sync_file(fd);
  if (::close(fd) != 0 && written) written = fail_errno(errno);
  if (!written) return fail(std::move(written.error()).context(cannot_append));
  return n;
}

void EventLogs::Log::page(std::uint64_t after, std::string& out) const {
  out += '[';
  std::size_t count = 0;
  for (const auto& [seq, text] : events) {
    if (seq <= after) continue;
    if (count++ > 0) out += ',';
    out += text;
    if (count == kEventPage) break;
  }
  out += ']';
}

Result<std::vector<json::Value>> EventLogs::Log::values(std::uint64_t after) const {
  std::vector<json::Value> page;
  for (const auto& [seq, text] : events) {
    if (seq <= after) continue;
    auto event = json::parse(text);
    if (!event) return fail(event.error());
    page.push_back(std::move(*event));
    if (page.size() == kEventPage) break;
  }
  return page;
}

Result<std::shared_ptr<const EventLogs::Log>> EventLogs::read(std::string_view id) {
  // The id becomes a path.
  if (!valid_id(id)) return fail_errno(ENOENT);
  // Built as plain text: polls of a kept log make no other allocation here.
  std::string log;
  log.reserve(dir_.native().size() + id.size() + 16);
  log.append(dir_.native());
  if (log.empty() || log.back() != '/') log += '/';
  log.append(id).append("/events.jsonl");
  // Taken before the read: a file that changes in between is kept under its
  // older state and read again by the next call, never served stale.
  struct stat st {};
  if (::stat(log.c_str(), &st) != 0) return fail_errno(errno);
  const Log::Key key{static_cast<std::uint64_t>(st.st_ino), static_cast<std::uint64_t>(st.st_size),
                     st.st_mtim.tv_sec * 1'000'000'000LL + st.st_mtim.tv_nsec,
                     st.st_ctim.tv_sec * 1'000'000'000LL + st.st_ctim.tv_nsec};
  {
    MutexLock lock(mutex_);
    if (auto it = entries_.find(id); it != entries_.end() && it->second.log->key == key) {
      it->second.used = ++reads_;
      return it->second.log;
    }
  }

  // Read without the lock: polls of other logs need not wait for this one.
  // An append under way shows at most as a torn last line, which is skipped,
  // and the file's changed state makes the next call read it again.
  auto text = read_file(fs::path(log));
  if (!text) return fail(text.error());
  if (!*text) return fail_errno(ENOENT);
  auto fresh = parse(**text, key);
  if (!fresh) return fail(fresh.error());
  keep(id, *fresh);
  return fresh;
}

Result<std::shared_ptr<const EventLogs::Log>> EventLogs::parse(const std::string& text, const Log::Key& key) {
  auto fresh = std::make_shared<Log>();
  fresh->key = key;
  auto read = read_log(text, [&](json::Value& event, std::uint64_t seq) {
    // The full score text can be long; the page carries only the plan's
    // other keys and the score comes by its own events.
    if (const std::string* kind = event["event"].as_string(); kind && *kind == "plan") event.erase("text");
    std::string compact = event.dump();
    fresh->bytes += compact.size();
    fresh->events.emplace_back(seq, std::move(compact));
    return true;
  });
  if (!read) return fail(read.error());
  return fresh;
}

void EventLogs::keep(std::string_view id, std::shared_ptr<const Log> log) {
  MutexLock lock(mutex_);
  auto it = entries_.find(id);
  if (it == entries_.end() && entries_.size() >= kCachedLogs) {
    entries_.erase(std::min_element(entries_.begin(), entries_.end(),
                                    [](const auto& a, const auto& b) { return a.second.used < b.second.used; }));
  }
  Entry entry{.log = std::move(log), .used = ++reads_};
  if (it == entries_.end()) {
    entries_.emplace(std::string(id), std::move(entry));
  } else {
    it->second = std::move(entry);
  }
}

void EventLogs::drop(std::string_view id) {
  MutexLock lock(mutex_);
  if (auto it = entries_.find(id); it != entries_.end()) entries_.erase(it);
}

}  // namespace tunewick::daemon
