#include "tunewick/daemon/launch.hpp"

#include <charconv>

namespace tunewick::daemon::launch {
namespace {

std::optional<unsigned> depth_text(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  unsigned n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return n;
}

}  // namespace

Result<CoreDepth> core_depth(bool given, unsigned value, std::optional<std::string_view> environment,
                             const json::Value& saved_launch) {
  if (given) return CoreDepth{value, "cli"};
  if (environment) {
    auto n = depth_text(*environment);
    if (!n || *n < 1 || *n > 3) return fail("TUNEWICK_LOOP_DEPTH must be 1, 2 or 3");
    return CoreDepth{*n, "env"};
  }
  if (const json::Value* saved = saved_launch.find("loop_depth")) {
    auto n = saved->as_u64();
    if (!n || *n < 1 || *n > 3) return fail("Saved loop_depth must be 1, 2 or 3");
    return CoreDepth{static_cast<unsigned>(*n), "settings"};
  }
  return CoreDepth{2, "default"};
}

}  // namespace tunewick::daemon::launch
