#include "tunewick/client/input.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>

#include <fmt/format.h>

#include "tunewick/terminal/interrupt.hpp"

namespace tunewick::client {
namespace {

// How often a waiting read looks at the Ctrl-C flag.
constexpr int kPollMilliseconds = 200;

// Reads `fd` to its end; none once it has given one byte more than the
// limit. The signal handler restarts system calls, so a read that blocked
// would never see Ctrl-C: every read comes after a poll that said it will
// not block.
Result<std::optional<std::string>> read_bounded(int fd, InputLimit limit) {
  std::string bytes;
  char buffer[65536];
  for (;;) {
    if (was_interrupted()) return fail(interrupted());
    pollfd wanted{fd, POLLIN, 0};
    const int ready = ::poll(&wanted, 1, kPollMilliseconds);
    if (ready < 0 && errno != EINTR) return fail(Error::system(errno));
    if (ready <= 0) continue;
    const std::size_t room = limit.bytes + 1 - bytes.size();
    const ssize_t n = ::read(fd, buffer, std::min(sizeof buffer, room));
    if (n < 0) {
      if (errno == EAGAIN || errno == EINTR) continue;
      return fail(Error::system(errno));
    }
    if (n == 0) return bytes;
    bytes.append(buffer, static_cast<std::size_t>(n));
    if (bytes.size() > limit.bytes) return std::nullopt;
  }
}

Error too_large(std::string_view shown, InputLimit limit) {
  return Error(fmt::format("{} is larger than {} bytes, more than {} can take", shown, limit.bytes, limit.holds));
}

}  // namespace

Result<std::string> read_standard_input(InputLimit limit) {
  auto bytes = read_bounded(STDIN_FILENO, limit);
  if (!bytes) return fail(std::move(bytes.error()));
  if (!*bytes) return fail(too_large("Standard input", limit));
  return std::move(**bytes);
}

Result<std::string> read_input_file(const std::string& path, InputLimit limit) {
  const std::string context = fmt::format("Cannot read {}", path);
  // Without O_NONBLOCK, opening a FIFO waits for its writer in the kernel,
  // out of Ctrl-C's reach; the poll of each read waits instead.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return fail(Error::system(errno).context(context));
  auto bytes = read_bounded(fd, limit);
  ::close(fd);
  if (!bytes) {
    if (bytes.error().find<Interrupted>()) return fail(std::move(bytes.error()));
    return fail(std::move(bytes.error()).context(context));
  }
  if (!*bytes) return fail(too_large(path, limit));
  return std::move(**bytes);
}

}  // namespace tunewick::client
